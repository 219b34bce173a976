// Constant-rate HTTP load for the relay benchmark's latency scenario, on one thread.
//   latency_load HOST PORT PATH RATE SECONDS CONNECTIONS [WARMUP_SECONDS]
// Request i is due at start + i / RATE, whatever became of the requests before it (open loop), and
// its latency runs from the moment it was due, not from the moment a connection was free to send it.
// A stall that holds requests back therefore shows in the figures instead of hiding behind a lower
// send rate (the "coordinated omission" of closed-loop tools such as wrk). Requests go out on
// CONNECTIONS kept-alive connections, oldest due first; one due while every connection is busy waits
// in line, and the wait counts. Requests due during the first WARMUP_SECONDS (default 1) are sent but
// not counted.
// Prints one line: "due=N completed=N errors=N rate=N p50_ms=N p90_ms=N p99_ms=N p999_ms=N max_ms=N
// max_backlog=N late_p99_ms=N" (rate: counted completions per second of the measured window;
// max_backlog: most requests ever waiting for a connection; late_p99_ms: the 99th percentile of the
// time from when a request was due to when it was written, which shows a load generator that was
// itself kept off the CPU, or requests waiting for a busy connection). Answers must be 2xx with a
// Content-Length body.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

class Connection;

struct Load {
  asio::io_context io;
  tcp::endpoint endpoint;
  std::string request;
  Clock::time_point start;
  Clock::time_point measured_from;  // requests due before this are warm-up
  Clock::duration interval{};
  std::uint64_t total = 0;          // requests to schedule
  std::uint64_t scheduled = 0;
  std::uint64_t measured = 0;       // scheduled requests that fall in the measured window
  std::uint64_t finished = 0;       // completed or failed
  std::uint64_t errors = 0;
  std::size_t max_backlog = 0;
  std::deque<Clock::time_point> backlog;  // due, not yet sent
  std::vector<std::int64_t> latencies_ns;
  std::vector<std::int64_t> lateness_ns;  // from when a request was due to when it was written
  std::vector<Connection*> idle;
  asio::steady_timer timer{io};
  asio::steady_timer deadline{io};

  void Dispatch();
  void Schedule();
  void Finish(Clock::time_point due, Clock::time_point sent, bool ok);
};

// Where an answer ends: the head's end and Content-Length, once the head is in.
struct Answer {
  std::size_t head_bytes = 0;
  std::uint64_t body_left = 0;
  bool head_done = false;
  bool ok = false;

  // Looks for the end of the head in `data`; false while it is still incomplete.
  bool ParseHead(std::string_view data) {
    const auto end = data.find("\r\n\r\n");
    if (end == std::string_view::npos) return false;
    head_bytes = end + 4;
    head_done = true;
    const std::string_view head = data.substr(0, end + 2);
    ok = head.size() > 12 && head.substr(0, 5) == "HTTP/" && head[9] == '2';
    std::size_t line = head.find("\r\n");
    body_left = 0;
    bool has_length = false;
    while (line != std::string_view::npos && line + 2 < head.size()) {
      const std::size_t next = head.find("\r\n", line + 2);
      const std::string_view field = head.substr(line + 2, next - line - 2);
      constexpr std::string_view kName = "content-length:";
      if (field.size() > kName.size() &&
          std::equal(kName.begin(), kName.end(), field.begin(),
                     [](char a, char b) { return a == (b | 0x20); })) {
        std::string_view value = field.substr(kName.size());
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        has_length = std::from_chars(value.data(), value.data() + value.size(), body_left).ec == std::errc();
      }
      line = next;
    }
    if (!has_length) ok = false;
    return true;
  }
};

class Connection {
 public:
  explicit Connection(Load& load) : load_(load), socket_(load.io), buffer_(64 * 1024) {}

  void Open() {
    socket_.connect(load_.endpoint);
    socket_.set_option(tcp::no_delay(true));
  }

  void Send(Clock::time_point due) {
    due_ = due;
    sent_ = Clock::now();
    answer_ = {};
    filled_ = 0;
    asio::async_write(socket_, asio::buffer(load_.request), [this](boost::system::error_code ec, std::size_t) {
      if (ec) return Fail();
      Read();
    });
  }

 private:
  void Read() {
    socket_.async_read_some(asio::buffer(buffer_.data() + filled_, buffer_.size() - filled_),
                            [this](boost::system::error_code ec, std::size_t n) {
                              if (ec) return Fail();
                              OnBytes(n);
                            });
  }

  void OnBytes(std::size_t n) {
    if (!answer_.head_done) {
      filled_ += n;
      if (!answer_.ParseHead(std::string_view(buffer_.data(), filled_))) {
        if (filled_ == buffer_.size()) return Fail();
        return Read();
      }
      n = filled_ - answer_.head_bytes;
    }
    filled_ = 0;  // body bytes are only counted
    if (n > answer_.body_left) return Fail();  // nothing was asked for beyond this answer
    answer_.body_left -= n;
    if (answer_.body_left > 0) return Read();
    if (!answer_.ok) return Fail();
    load_.Finish(due_, sent_, true);
    load_.idle.push_back(this);
    load_.Dispatch();
  }

  // The request is lost; the connection is opened anew for the next one.
  void Fail() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    load_.Finish(due_, sent_, false);
    socket_.async_connect(load_.endpoint, [this](boost::system::error_code ec) {
      if (ec) return;  // the target is gone; the deadline ends the run
      socket_.set_option(tcp::no_delay(true), ec);
      load_.idle.push_back(this);
      load_.Dispatch();
    });
  }

  Load& load_;
  tcp::socket socket_;
  std::vector<char> buffer_;
  std::size_t filled_ = 0;
  Answer answer_;
  Clock::time_point due_;
  Clock::time_point sent_;
};

void Load::Dispatch() {
  while (!backlog.empty() && !idle.empty()) {
    Connection* connection = idle.back();
    idle.pop_back();
    const auto due = backlog.front();
    backlog.pop_front();
    connection->Send(due);
  }
}

// Moves every request that is due by now into the backlog, then sleeps until the next one is.
void Load::Schedule() {
  const auto now = Clock::now();
  while (scheduled < total && start + interval * static_cast<std::int64_t>(scheduled) <= now) {
    const auto due = start + interval * static_cast<std::int64_t>(scheduled);
    backlog.push_back(due);
    if (due >= measured_from) ++measured;
    ++scheduled;
  }
  Dispatch();
  max_backlog = std::max(max_backlog, backlog.size());
  if (scheduled == total) return;
  timer.expires_at(start + interval * static_cast<std::int64_t>(scheduled));
  timer.async_wait([this](boost::system::error_code ec) {
    if (!ec) Schedule();
  });
}

void Load::Finish(Clock::time_point due, Clock::time_point sent, bool ok) {
  ++finished;
  if (due >= measured_from) {
    if (ok) {
      latencies_ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - due).count());
      lateness_ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(sent - due).count());
    } else {
      ++errors;
    }
  }
  if (finished == total) io.stop();
}

double PercentileMs(const std::vector<std::int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  auto rank = static_cast<std::size_t>(p * static_cast<double>(sorted.size()) + 0.999999);
  rank = std::clamp<std::size_t>(rank, 1, sorted.size());
  return static_cast<double>(sorted[rank - 1]) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s HOST PORT PATH RATE SECONDS CONNECTIONS [WARMUP_SECONDS]\n", argv[0]);
    return 2;
  }
  const double rate = std::stod(argv[4]);
  const double seconds = std::stod(argv[5]);
  const int connections = std::stoi(argv[6]);
  const double warmup = argc > 7 ? std::stod(argv[7]) : 1.0;
  if (rate <= 0 || seconds <= 0 || connections <= 0 || warmup < 0) {
    std::fprintf(stderr, "rate, seconds and connections must be positive\n");
    return 2;
  }

  Load load;
  load.endpoint = tcp::endpoint(asio::ip::make_address(argv[1]), static_cast<unsigned short>(std::stoi(argv[2])));
  load.request = std::string("GET ") + argv[3] + " HTTP/1.1\r\nHost: " + argv[1] + ":" + argv[2] +
                 "\r\nCookie: user=anonymous\r\n\r\n";
  load.interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  load.total = static_cast<std::uint64_t>(rate * (warmup + seconds));
  load.latencies_ns.reserve(static_cast<std::size_t>(rate * seconds) + 16);
  load.lateness_ns.reserve(load.latencies_ns.capacity());

  std::vector<std::unique_ptr<Connection>> pool;
  try {
    for (int i = 0; i < connections; ++i) {
      pool.push_back(std::make_unique<Connection>(load));
      pool.back()->Open();
      load.idle.push_back(pool.back().get());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "could not connect: %s\n", e.what());
    return 1;
  }

  load.start = Clock::now();
  load.measured_from = load.start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmup));
  // Whatever has not come back 10 s after the last request was due counts as failed.
  load.deadline.expires_at(load.start + load.interval * static_cast<std::int64_t>(load.total) + std::chrono::seconds(10));
  load.deadline.async_wait([&load](boost::system::error_code ec) {
    if (!ec) load.io.stop();
  });
  load.Schedule();
  load.io.run();

  const std::uint64_t measured = load.measured;
  std::vector<std::int64_t>& sorted = load.latencies_ns;
  std::sort(sorted.begin(), sorted.end());
  std::sort(load.lateness_ns.begin(), load.lateness_ns.end());
  const std::uint64_t lost = measured > sorted.size() + load.errors ? measured - sorted.size() - load.errors : 0;
  std::printf("due=%llu completed=%zu errors=%llu rate=%.0f p50_ms=%.3f p90_ms=%.3f p99_ms=%.3f p999_ms=%.3f "
              "max_ms=%.3f max_backlog=%zu late_p99_ms=%.3f\n",
              static_cast<unsigned long long>(measured), sorted.size(),
              static_cast<unsigned long long>(load.errors + lost), static_cast<double>(sorted.size()) / seconds,
              PercentileMs(sorted, 0.50), PercentileMs(sorted, 0.90), PercentileMs(sorted, 0.99),
              PercentileMs(sorted, 0.999), sorted.empty() ? 0.0 : static_cast<double>(sorted.back()) / 1e6,
              load.max_backlog, PercentileMs(load.lateness_ns, 0.99));
  return load.errors + lost == 0 ? 0 : 1;
}
