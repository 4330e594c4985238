// One run of tdd-host: read the input, feed each series' chain, write the
// output and the picture, unload the module and check that nothing was left
// alive. One series is one key: a run without --key goes the same way as a
// run of many series (--key), every key with its own chain, the keys spread
// over worker threads, and the rows written in the order of the input lines
// that made them, the same for every number of threads.
#ifndef TDD_HOST_RUN_H_
#define TDD_HOST_RUN_H_

#include "options.h"

namespace tdd::host {

// Runs with /*in*/ options; messages go to standard error. Answers the exit
// status (kExitOk, kExitInput, kExitUsage, kExitModule, or 128 + the signal
// that stopped it).
int Run(const Options& options);

}  // namespace tdd::host

#endif  // TDD_HOST_RUN_H_
