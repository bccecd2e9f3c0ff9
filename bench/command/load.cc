// A small HTTP load generator for the command benchmark (bench/command/run.sh): keep-alive
// connections on loopback sending one request over and over.
//
//   closed loop:  command_load --port P --target /path --body '{...}' --header 'K: V'
//                              --concurrency 16 --seconds 5
//   paced:        the same with --rate 1000: requests start on a fixed schedule (one every 1/rate
//                 seconds, spread over the connections) and each latency is measured from its
//                 scheduled start, so a stalled server shows in the percentiles instead of
//                 slowing the schedule down.
//
// Prints one line: "requests=N ok=N per_second=X p50_ms=X p99_ms=X max_ms=X". Every loop is
// bounded by --seconds (and each request by the client's 10 s time-out).

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/testing/client.h"

namespace {

using Clock = std::chrono::steady_clock;

double Percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  std::size_t index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli("HTTP load for the command benchmark");
  int port = 0;
  std::string target = "/";
  std::string method = "POST";
  std::string body;
  std::vector<std::string> headers;
  int concurrency = 1;
  double seconds = 5;
  double rate = 0;
  cli.add_option("--port", port, "the service's HTTP port")->required();
  cli.add_option("--target", target, "request target (path and query)");
  cli.add_option("--method", method, "request method");
  cli.add_option("--body", body, "request body");
  cli.add_option("--header", headers, "a header 'Name: value' (repeatable)");
  cli.add_option("--concurrency", concurrency, "connections (and threads)");
  cli.add_option("--seconds", seconds, "duration");
  cli.add_option("--rate", rate, "paced requests per second; 0: as fast as the answers come");
  CLI11_PARSE(cli, argc, argv);
  concurrency = std::max(concurrency, 1);

  zolvex::http::testing::ClientRequest request{.method = method, .target = target, .body = body};
  for (const auto& line : headers) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    request.headers.emplace_back(line.substr(0, colon), value);
  }
  request.headers.emplace_back("Content-Type", "application/json");

  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::atomic<long> next{0};
  std::atomic<long> ok{0};
  std::atomic<long> sent{0};
  std::mutex mu;
  std::vector<double> latencies;
  std::vector<std::thread> threads;
  for (int i = 0; i < concurrency; ++i) {
    threads.emplace_back([&] {
      zolvex::http::testing::Client client;
      bool connected = static_cast<bool>(client.Connect("127.0.0.1", port));
      std::vector<double> mine;
      while (true) {
        Clock::time_point scheduled = Clock::now();
        if (rate > 0) {
          long n = next++;
          scheduled = start + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(static_cast<double>(n) / rate));
          if (scheduled >= end) break;
          std::this_thread::sleep_until(scheduled);
        } else if (scheduled >= end) {
          break;
        }
        if (!connected) connected = static_cast<bool>(client.Connect("127.0.0.1", port));
        auto answer = connected ? client.Send(request)
                                : zolvex::Result<zolvex::http::testing::ClientResponse>(
                                      std::unexpected(zolvex::Error("not connected")));
        ++sent;
        if (answer && answer->status == 200) {
          ++ok;
        } else {
          client.Close();
          connected = false;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - scheduled).count());
      }
      std::lock_guard lock(mu);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(latencies.begin(), latencies.end());
  std::printf("requests=%ld ok=%ld per_second=%.0f p50_ms=%.2f p99_ms=%.2f max_ms=%.2f\n",
              sent.load(), ok.load(), static_cast<double>(ok.load()) / elapsed,
              Percentile(latencies, 0.50), Percentile(latencies, 0.99),
              latencies.empty() ? 0.0 : latencies.back());
  return 0;
}
