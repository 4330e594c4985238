// The producer and the worker, on a client connected to the server or
// cluster that --redis names.
#ifndef TDD_HOST_REDIS_REDIS_WORK_H_
#define TDD_HOST_REDIS_REDIS_WORK_H_

#include <string>

#include "options.h"
#include "redis_client.h"

namespace tdd::host {

// Publishes the input's lines through /*in*/ client, connected, and
// clients of /*in*/ config; answers the exit status.
int RunPublish(const Options& options, const RedisClient::Config& config, RedisClient* client);

// Works partitions until a signal or --idle-exit; /*in*/ config is each
// thread's client's. Answers the exit status.
int RunWorker(const Options& options, const RedisClient::Config& config);

}  // namespace tdd::host

#endif  // TDD_HOST_REDIS_REDIS_WORK_H_
