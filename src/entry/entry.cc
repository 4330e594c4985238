// The module entry and the factories' host-facing operations.
#include "entry/statics.h"
#include "item/ctdd.h"
#include "tdd/host.h"
#include "tdd/types.h"

bool CTDDFac::Init(YKUnknown* new_host) {
  host = new_host;
  return true;
}

YKUnknown* CTDDFac::GetInterface(int id) {
  return host != nullptr ? host->GetInterface(id) : nullptr;
}

ATDD* CTDDFac::CreateTDD(int count, double time) { return CTDD::Create(count, time); }

extern "C" TDD_EXPORT int LoadApp(YKUnknown* host) {
  if (host == nullptr) return kTddNotDone;
  // The holder releases the registry once, after both registrations, and
  // also when the host throws from Register.
  YKPtr<HostRegistry> registry(host);
  if (!registry) return kTddNotDone;
  if (!tdd::tdd_factory.Init(host) || !tdd::window_factory.Init(host)) return kTddNotDone;
  registry->Register(kTDDFactoryId, &tdd::tdd_factory);
  registry->Register(kTDDWindowFacId, &tdd::window_factory);
  return kTddOk;
}
