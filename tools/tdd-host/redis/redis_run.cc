#include "redis_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "redis_client.h"
#include "redis_work.h"
#include "say.h"

namespace tdd::host {

bool RedisSupported() { return true; }

bool ReadRedisPassword(const Options& options, std::string* password, std::string* error) {
  password->clear();
  if (options.redis_password_file.empty()) {
    if (const char* given = std::getenv(kRedisPasswordVariable); given != nullptr)
      *password = given;
    return true;
  }
  const std::string& path = options.redis_password_file;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = "--redis-password-file: cannot open \"" + path + "\": " + std::strerror(errno);
    return false;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    *error = "--redis-password-file: \"" + path + "\" is not a regular file";
    return false;
  }
  // A password others can read is no secret: such a file is refused.
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    ::close(fd);
    *error = "--redis-password-file: \"" + path +
             "\" may be read or written by others than its owner (chmod 600 it)";
    return false;
  }
  char buffer[4096];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (got < 0 || got == static_cast<ssize_t>(sizeof buffer)) {
    *error = "--redis-password-file: \"" + path + "\" cannot be read, or is longer than " +
             std::to_string(sizeof buffer - 1) + " bytes";
    return false;
  }
  std::string text(buffer, static_cast<std::size_t>(got));
  std::memset(buffer, 0, sizeof buffer);
  // The first line; its line break is no part of the password.
  text.resize(std::min(text.find('\n'), text.size()));
  if (!text.empty() && text.back() == '\r') text.pop_back();
  *password = std::move(text);
  return true;
}

int RunRedis(const Options& options) {
  // Nothing is written to a pipe here: a server gone is a write that fails
  // and a connection to retry, never a reason to end.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  RedisClient::Config config;
  std::string error;
  if (!ParseRedisAddresses(options.redis, &config.seeds, &error)) {
    Say("%s", error.c_str());
    return kExitUsage;
  }
  if (!ReadRedisPassword(options, &config.password, &error)) {
    Say("%s", error.c_str());
    return kExitUsage;
  }
  if (!options.publish) return RunWorker(options, config);
  // A producer is started by hand or by a script: no server is an error
  // soon, where a worker waits for one.
  config.connect_attempts = 10;
  RedisClient client(config);
  if (client.Connect(&error) != RedisClient::Outcome::kOk) {
    Say("%s", error.c_str());
    return kExitInput;
  }
  return RunPublish(options, config, &client);
}

}  // namespace tdd::host
