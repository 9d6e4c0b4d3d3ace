// kelvo-fake-service: the fake tunnel service as a program of its own, for trying commands by
// hand and for benchmarks.
//
//   kelvo-fake-service [--port N] [--delay-ms N] [--tls-cert FILE --tls-key FILE]
//                      [--answer "METHOD /route=STATUS:BODY"]...
//
// Prints "listening on URL" as its first line, logs each request to standard error and runs
// until SIGINT or SIGTERM. --answer replaces the default answer of a route ("POST /v1/register",
// "DELETE /v1/register" for every name, "GET /v1/services"); it may be given more than once.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fake_service.hpp"

namespace {

using kelvo::test::FakeService;
using kelvo::test::FakeServiceOptions;
using kelvo::test::ScriptedAnswer;

struct Answer {
  std::string route;
  ScriptedAnswer answer;
};

[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr,
               "kelvo-fake-service: %s\n"
               "usage: kelvo-fake-service [--port N] [--delay-ms N] [--tls-cert FILE --tls-key FILE]\n"
               "                          [--answer \"METHOD /route=STATUS:BODY\"]...\n",
               problem.c_str());
  std::exit(2);
}

int number(const std::string& flag, const std::string& text) {
  try {
    size_t used = 0;
    const int value = std::stoi(text, &used);
    if (used == text.size() && value >= 0) {
      return value;
    }
  } catch (const std::exception&) {
  }
  usage(flag + " needs a non-negative number, not \"" + text + "\"");
}

// "GET /v1/services=500:BODY": the route, then the status, then the body (possibly empty).
Answer parseAnswer(const std::string& arg) {
  const size_t eq = arg.find('=');
  if (eq == std::string::npos) {
    usage("--answer needs ROUTE=STATUS:BODY, not \"" + arg + "\"");
  }
  Answer out;
  out.route = arg.substr(0, eq);
  const std::string rest = arg.substr(eq + 1);
  const size_t colon = rest.find(':');
  out.answer.status = number("--answer", rest.substr(0, colon));
  out.answer.body = colon == std::string::npos ? std::string() : rest.substr(colon + 1);
  return out;
}

} // namespace

int main(int argc, char** argv) {
  FakeServiceOptions options;
  options.logToStderr = true;
  std::vector<Answer> answers;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "-h" || flag == "--help") {
      usage("the fake tunnel service");
    }
    if (i + 1 >= argc) {
      usage("missing value for " + flag);
    }
    const std::string value = argv[++i];
    if (flag == "--port") {
      options.port = number(flag, value);
    } else if (flag == "--delay-ms") {
      options.delay = std::chrono::milliseconds(number(flag, value));
    } else if (flag == "--tls-cert") {
      options.certFile = value;
    } else if (flag == "--tls-key") {
      options.keyFile = value;
    } else if (flag == "--answer") {
      answers.push_back(parseAnswer(value));
    } else {
      usage("unknown flag " + flag);
    }
  }
  if (options.certFile.empty() != options.keyFile.empty()) {
    usage("--tls-cert and --tls-key go together");
  }

  // Blocked before the server's threads start, so they inherit the mask and only sigwait sees
  // the signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    FakeService service(options);
    for (auto& a : answers) {
      service.script(a.route, std::move(a.answer));
    }
    std::printf("listening on %s\n", service.url().c_str());
    std::fflush(stdout);
    int signo = 0;
    sigwait(&stopSignals, &signo);
    std::fprintf(stderr, "stopping on signal %d\n", signo);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvo-fake-service: %s\n", e.what());
    return 1;
  }
  return 0;
}
