// The smallest complete host of the TDD module, on the SDK's ready host
// (tdd/host_kit.h): it loads the module, feeds a window of three hourly
// readings, prints every notification and the running mean, and checks them.
//
//   tdd-minimal-host [MODULE]   (default: the SDK's libtdd.so.<major>)
//
// Exit status 0 when the module loaded, every mean was the expected one and
// every reference the module took was given back.
#include <cstdio>

#include "tdd/host_kit.h"
#include "tdd/tdd.h"

namespace {

// One notifier per window; the window ends it with Release when it goes.
class PrintingNotifier final : public YKKitNotifier {
 public:
  int NotifyItem(int code, ATDD* item, YKTDDWindow*, int) override {
    std::printf("  %s the reading of hour %g\n", code == kNotifyItemAdded ? "added" : "expired",
                item->GetTime());
    return 0;
  }
};

// Feeds a window three readings wide, one an hour, and checks each mean.
bool Feed(YKHostKit& host) {
  YKPtr<YKTDDFactory> items(host.unknown());
  YKPtr<YKTDDWindowFac> windows(host.unknown());
  if (!items || !windows) return false;
  YKTDDWindow* window = windows->CreateWindow(/*width=*/3, /*period=*/1, nullptr);
  if (window == nullptr) return false;

  const double readings[] = {10, 20, 30, 40, 50};
  const double means[] = {10, 15, 20, 30, 40};
  bool ok = true;
  for (int hour = 0; hour < 5; ++hour) {
    ATDD* reading = items->CreateTDD(/*count=*/1, /*time=*/hour);
    if (reading == nullptr) break;
    reading->SetValue(0, readings[hour]);
    window->Add(reading);  // the window owns the reading from here on
    ATDD* mean = nullptr;  // the window's own item: read it, never release it
    int held = 0;
    ok = window->GetAggregate(&mean, &held) == kTddOk && mean->GetValue(0) == means[hour] && ok;
    std::printf("hour %d: mean %g of %d readings\n", hour, mean ? mean->GetValue(0) : 0.0, held);
  }
  window->Release();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  YKHostKit host([] { return new PrintingNotifier; });
  bool ok = false;
  {
    YKModuleLoader module(host, argc > 1 ? argv[1] : TDD_MODULE_FILE);
    if (!module) {
      std::fprintf(stderr, "tdd-minimal-host: %s\n", module.error());
      return 1;
    }
    ok = Feed(host);
  }  // the module is unloaded here, before the host ends
  if (host.references() != 0) {
    std::printf("tdd-minimal-host: %d references to the host were not released\n",
                host.references());
    ok = false;
  }
  std::printf("tdd-minimal-host: %s\n", ok ? "done" : "FAILED");
  return ok ? 0 : 1;
}
