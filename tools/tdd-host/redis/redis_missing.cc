// The build without the Redis client: --redis is refused.
#include "redis_run.h"
#include "say.h"

namespace tdd::host {

bool RedisSupported() { return false; }

int RunRedis(const Options&) {
  Say("--redis: this tdd-host was built without the Redis client; install libhiredis-dev "
      "(apt-get install libhiredis-dev) and build it again");
  return kExitUsage;
}

}  // namespace tdd::host
