// ostrel-test-server: the local test server as a program.
//
//   ostrel-test-server --port N --data DIR [--user LOGIN:PASSWORD]... [--tls CERT KEY]
//
// Prints "listening on http://127.0.0.1:PORT" (https with --tls) once it accepts
// connections, serves until SIGTERM or SIGINT, then stops and exits 0.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <pthread.h>
#include <string>

#include "server/test_server.hpp"

namespace {

int usage(const char* why) {
  std::cerr << "ostrel-test-server: " << why << "\n"
            << "usage: ostrel-test-server --port N --data DIR [--user LOGIN:PASSWORD]... [--tls CERT KEY]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel::test_server;
  ServerOptions opt;
  bool have_port = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--port") {
      const char* v = next();
      if (!v) return usage("--port needs a value");
      try {
        unsigned long p = std::stoul(v);
        if (p > 65535) return usage("bad port");
        opt.port = static_cast<std::uint16_t>(p);
      } catch (const std::exception&) {
        return usage("bad port");
      }
      have_port = true;
    } else if (a == "--data") {
      const char* v = next();
      if (!v) return usage("--data needs a value");
      opt.data_dir = v;
    } else if (a == "--user") {
      const char* v = next();
      if (!v) return usage("--user needs LOGIN:PASSWORD");
      std::string s = v;
      auto colon = s.find(':');
      if (colon == std::string::npos || colon == 0) return usage("--user needs LOGIN:PASSWORD");
      opt.users.emplace_back(s.substr(0, colon), s.substr(colon + 1));
    } else if (a == "--tls") {
      const char* cert = next();
      const char* key = next();
      if (!cert || !key) return usage("--tls needs CERT and KEY");
      opt.tls_cert = cert;
      opt.tls_key = key;
    } else {
      return usage(("unknown argument " + a).c_str());
    }
  }
  if (!have_port) return usage("--port is required");
  if (opt.data_dir.empty()) return usage("--data is required");

  // Signals are taken synchronously by this thread; the server's threads inherit the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  try {
    TestServer server(opt);
    std::cout << "listening on " << server.base_url() << std::endl;
    int sig = 0;
    sigwait(&set, &sig);
    server.stop();
  } catch (const std::exception& e) {
    std::cerr << "ostrel-test-server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
