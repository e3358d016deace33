#pragma once

#include <functional>
#include <string>

namespace VnSvc {

// Connects a socket of socketType (SOCK_STREAM or SOCK_DGRAM) to host:port, trying each
// address the name resolves to in turn. Each try waits at most timeoutMs, in short
// slices, and ends early once giveUp() says so. Returns the descriptor (non-blocking,
// close-on-exec), or -1 with error saying what failed ("cannot connect to host:port: ...").
int connectToHost(const std::string& host, const std::string& port, int socketType,
    long long timeoutMs, const std::function<bool()>& giveUp, std::string& error);

} // namespace VnSvc
