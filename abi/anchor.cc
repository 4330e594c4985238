// Anchors every interface and value type of the public headers in one
// exported function, so that abidw records their layouts and operation
// tables: most of them are reached by no function the module exports.
// Built with -g -femit-class-debug-always by abi/check.sh. A new interface or
// exported class joins the parameter list here, and the baselines are
// refreshed with it; header-only helpers compiled into their users are not
// part of the module's binary interface and stay out.
#include "tdd/tdd.h"

extern "C" TDD_EXPORT void TDDAbiAnchor(YKUnknown*, HostRegistry*, YKNotifyFactory*, Notifier*,
                                        ARefCountMan*, HostApplication*, RefCount*, NotifyData*,
                                        ATDD*, YKTDDFactory*, ATDDMan*, ItemPosition*, YKTDDWindow*,
                                        YKTDDWindowFac*, YKTDDWindowQueue*, YKTDDManagerFactory*,
                                        YKTDDCheckpoint*) {}
