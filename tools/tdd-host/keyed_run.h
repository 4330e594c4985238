// A run of tdd-host over many series (--key): every key gets its own chain,
// the keys are spread over worker threads, and the rows are written in the
// order of the input lines that made them, the same for every number of
// threads.
#ifndef TDD_HOST_KEYED_RUN_H_
#define TDD_HOST_KEYED_RUN_H_

#include "options.h"

namespace tdd::host {

// Runs with /*in*/ options, whose key is set; messages go to standard error.
// Answers the exit status, as Run does.
int RunKeyed(const Options& options);

}  // namespace tdd::host

#endif  // TDD_HOST_KEYED_RUN_H_
