// One run of tdd-host: read the input, feed the chain, write the output and
// the picture, unload the module and check that nothing was left alive.
#ifndef TDD_HOST_RUN_H_
#define TDD_HOST_RUN_H_

#include "options.h"

namespace tdd::host {

// Runs with /*in*/ options; messages go to standard error. Answers the exit
// status (kExitOk, kExitInput, kExitUsage, kExitModule).
int Run(const Options& options);

}  // namespace tdd::host

#endif  // TDD_HOST_RUN_H_
