// http_test_server: the HTTP server with a few trivial routes, for tests that
// need it in a process of its own (descriptor limits) and for the load script.
//
//   http_test_server [--address HOST:PORT] [--nofile N] [--io-threads N]
//
// Routes: "/hello" answers "hello\n" on the I/O thread; "/sleep?ms=N" sleeps N
// milliseconds on a blocking thread (writing "sleep started" first when N is a
// second or more); "/" answers for "/" only, 404 elsewhere.
// Writes "listening <port>" on standard output once bound. SIGINT or SIGTERM
// shuts down with a 1-second deadline: "shutdown ok" and status 0, or
// "shutdown timed out" and status 3. --nofile sets the soft and hard
// open-files limits before anything starts.

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "http/server.h"

namespace {

using quorvane::http::Dispatch;
using quorvane::http::Request;
using quorvane::http::Response;

Response Text(std::string body) {
  Response r;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1:0";
  quorvane::http::ServerOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--address") {
      address = value;
    } else if (flag == "--nofile") {
      const rlim_t n = std::strtoul(value, nullptr, 10);
      const rlimit limit{n, n};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::perror("setrlimit");
        return 2;
      }
    } else if (flag == "--max-connections") {
      options.max_connections = std::strtoull(value, nullptr, 10);
    } else if (flag == "--io-threads") {
      options.io_threads = std::atoi(value);
    } else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }

  // Signals go to the watcher thread only.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  quorvane::http::ServeMux mux;
  (void)mux.Handle("/hello", [](const Request&) { return Text("hello\n"); });
  (void)mux.Handle(
      "/sleep",
      [](const Request& r) {
        long ms = 0;
        if (r.raw_query.rfind("ms=", 0) == 0)
          ms = std::strtol(r.raw_query.c_str() + 3, nullptr, 10);
        if (ms >= 1000) {
          std::printf("sleep started\n");
          std::fflush(stdout);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return Text("slept\n");
      },
      Dispatch::kBlocking);
  (void)mux.Handle("/", [](const Request& r) {
    return r.path == "/" ? Text("root\n") : quorvane::http::NotFound();
  });

  options.on_listening = [](std::uint16_t port) {
    std::printf("listening %u\n", static_cast<unsigned>(port));
    std::fflush(stdout);
  };
  quorvane::http::Server server(address, std::move(mux), options);

  int status = 0;
  std::thread watcher([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    auto done = server.Shutdown(std::chrono::steady_clock::now() +
                                std::chrono::seconds(1));
    std::printf("%s\n", done ? "shutdown ok" : "shutdown timed out");
    std::fflush(stdout);
    status = done ? 0 : 3;
  });

  const quorvane::Failure served = server.ListenAndServe();
  if (!quorvane::http::IsServerClosed(served)) {
    std::fprintf(stderr, "%s\n", served.Text().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  watcher.join();
  if (status != 0)
    std::_Exit(status);  // requests still running: end without waiting
  return 0;
}
