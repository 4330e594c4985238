// tdd-host on Redis streams: the producer (--publish), which puts each
// line of a CSV on its key's partition, and the worker, which takes
// partitions under leases and turns their entries into rows, committing the
// rows, the position and the chains' state in one transaction.
#ifndef TDD_HOST_REDIS_REDIS_RUN_H_
#define TDD_HOST_REDIS_REDIS_RUN_H_

#include <string>

#include "options.h"

namespace tdd::host {

// The environment variable that holds the Redis password.
inline constexpr const char* kRedisPasswordVariable = "TDD_REDIS_PASSWORD";

// Whether this build has the Redis client.
bool RedisSupported();

// Runs the producer or the worker that /*in*/ options ask for; messages go
// to standard error. Answers the exit status.
int RunRedis(const Options& options);

// The password for --redis: --redis-password-file's first line, else
// TDD_REDIS_PASSWORD, else none. A file that others than its owner may read
// is refused. Answers false with /*out*/ error, which never holds the
// password.
bool ReadRedisPassword(const Options& options, std::string* password, std::string* error);

}  // namespace tdd::host

#endif  // TDD_HOST_REDIS_REDIS_RUN_H_
