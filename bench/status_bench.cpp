// The status reply that the panel's page asks for every 2 seconds: GET /api/status over loopback on a
// kept-alive connection, with 1,000 and 10,000 jobs in the queue, beside the time to serialise the same
// status alone (the reply's JSON text from sources already read) and the route alone, without HTTP. The
// differences are what reading the sources (store snapshot, engine, vault, volumes, login item) and the HTTP
// exchange add; a reply of the same size that only needs copying shows the exchange's own floor. Then the
// style sheet, a small file, over one kept-alive connection, and requests per second from 50 kept-alive
// clients at once. On a shared machine, --benchmark_enable_random_interleaving=true keeps a slow spell from
// falling on one figure only.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/testing.h"
#include "internal/syncer/engine.h"
#include "internal/syncer/store.h"
#include "internal/syncer/vault.h"
#include "internal/syncer/volumes.h"
#include "internal/web/listener.h"
#include "internal/web/server.h"
#include "internal/web/status.h"
#include "internal/web/testing/raw_http.h"

namespace corvellan {
namespace {

// A data directory whose queue holds `count` jobs, most of them delivered, as a long history looks.
struct Queue {
  base::TempDir dir;
  std::shared_ptr<syncer::Store> store;
  std::shared_ptr<syncer::Rclone> hub = std::make_shared<syncer::Rclone>();
  std::shared_ptr<syncer::Engine> engine;

  explicit Queue(int count) {
    store = *syncer::OpenStore(dir.Join("data"));
    base::Ignore(base::MkdirAll(dir.Join("media"), 0700), "the benchmark reads the queue, not the folder");
    syncer::SetVolumeFolders({dir.Join("media")});
    std::vector<syncer::Job> jobs;
    jobs.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      syncer::Job job;
      std::string content = "gravação " + std::to_string(i);
      job.recorderId = std::string(48, 'a');
      job.sourceFingerprint = base::Sha256Hex("fp" + std::to_string(i));
      job.id = base::Sha256Hex("id" + std::to_string(i));
      job.path = "RECORDER/FOLDER_A/" + std::to_string(260000 + i) + ".MP3";
      job.sha256 = base::Sha256Hex(content);
      job.md5 = base::Md5Hex(content);
      job.size = 48000000 + i;
      job.fileDate = "2026-05-01T10:00:00-03:00";
      job.destination = "/home/usuario/Shiurim";
      job.status = i + 20 < count ? "uploaded" : "pending";
      job.remotePath = i + 20 < count ? std::to_string(260000 + i) + ".MP3" : "";
      job.attempts = i % 3;
      jobs.push_back(std::move(job));
    }
    base::Ignore(store->Update([&](syncer::State& s) {
      s.config.recorderOnly = true;
      s.config.recorderId = std::string(48, 'a');
      s.config.recorderName = "OM SYSTEM WS-883";
      s.config.destination = "/home/usuario/Shiurim";
      s.jobs = std::move(jobs);
      return base::Error();
    }), "a queue that could not be written shows as empty figures");
    hub->LocalOnly = true;
    hub->Vault = std::make_shared<syncer::SessionVault>();
    engine = syncer::NewEngine(store, hub);
  }
  ~Queue() { syncer::SetVolumeFolders({}); }
};

// The panel of a queue, served on loopback for as long as it exists.
struct Served {
  std::shared_ptr<web::Listener> listener;
  std::shared_ptr<web::Server> server;
  std::future<base::Error> serving;

  explicit Served(Queue& queue) {
    listener = *web::Listener::Listen(0);
    server = web::New(queue.engine, listener->Address(), "1.0.0", nullptr);
    serving = std::async(std::launch::async, [this, handler = server->Handler(), admit = server->Admit()] {
      return listener->Serve(handler, admit);
    });
  }
  ~Served() {
    listener->Shutdown();
    base::Ignore(serving.get(), "the figures are taken by then");
  }

  std::string Request(const std::string& path) const {
    return "GET " + path + " HTTP/1.1\r\nHost: " + listener->Address() + "\r\nX-Corvellan-Token: " + server->Token +
           "\r\n\r\n";
  }
};

// A client as a browser's network stack is: each reply lands in one buffer that is kept from one reply to
// the next, and once the header tells the length, the body comes in one wait. The test client copies every
// reply three times over, which would put the client's own copying into the server's figure.
class KeptAliveClient {
 public:
  explicit KeptAliveClient(int port) : fd_(web::testing::Dial(port)) {}
  ~KeptAliveClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  KeptAliveClient(const KeptAliveClient&) = delete;
  KeptAliveClient& operator=(const KeptAliveClient&) = delete;

  // The status of one exchange and the length of its body; status 0 when none came whole.
  std::pair<int, size_t> Get(std::string_view request) {
    if (fd_ < 0 || !web::testing::SendAll(fd_, request)) return {0, 0};
    size_t have = 0;
    size_t end = std::string_view::npos;
    while (end == std::string_view::npos) {
      if (buffer_.size() < have + kRead) buffer_.resize(have + kRead);
      ssize_t n = ::recv(fd_, buffer_.data() + have, buffer_.size() - have, 0);
      if (n <= 0) return {0, 0};
      have += static_cast<size_t>(n);
      end = std::string_view(buffer_.data(), have).find("\r\n\r\n");
    }
    std::string_view header(buffer_.data(), end);
    constexpr std::string_view kLength = "\r\nContent-Length: ";
    size_t at = header.find(kLength);
    if (header.size() < 12 || at == std::string_view::npos) return {0, 0};
    const int status = std::atoi(std::string(header.substr(9, 3)).c_str());
    const size_t length = std::strtoull(header.data() + at + kLength.size(), nullptr, 10);
    const size_t want = end + 4 + length;
    if (buffer_.size() < want) buffer_.resize(want);
    while (have < want) {
      ssize_t n = ::recv(fd_, buffer_.data() + have, want - have, MSG_WAITALL);
      if (n <= 0) return {0, 0};
      have += static_cast<size_t>(n);
    }
    return {status, length};
  }

 private:
  static constexpr size_t kRead = 65536;
  int fd_;
  std::string buffer_;
};

// One path asked for again and again over one kept-alive connection.
void getOverOneConnection(benchmark::State& st, int jobs, const std::string& path) {
  Queue queue(jobs);
  Served served(queue);
  KeptAliveClient client(served.listener->Port());
  const std::string request = served.Request(path);
  size_t bytes = 0;
  for (auto _ : st) {
    auto [status, length] = client.Get(request);
    if (status != 200) {
      st.SkipWithError("request failed");
      break;
    }
    bytes = length;
  }
  st.counters["reply_bytes"] = static_cast<double>(bytes);
}

void BM_StatusReplyOverLoopback(benchmark::State& st) {
  getOverOneConnection(st, static_cast<int>(st.range(0)), "/api/status");
}

// The status route alone, without HTTP: what the route costs, so that the rest of the reply over loopback
// is what the HTTP layer adds.
void BM_StatusRouteOnly(benchmark::State& st) {
  Queue queue(static_cast<int>(st.range(0)));
  auto server = web::New(queue.engine, "127.0.0.1:1", "1.0.0", nullptr);
  web::HandlerFunc handler = server->Handler();
  web::Request r;
  r.method = "GET";
  r.target = r.path = "/api/status";
  r.headers.Add("Host", server->Host);
  r.headers.Add("X-Corvellan-Token", server->Token);
  size_t bytes = 0;
  for (auto _ : st) {
    web::Response w;
    handler(r, w);
    bytes = w.body.size();
    benchmark::DoNotOptimize(w);
  }
  st.counters["reply_bytes"] = static_cast<double>(bytes);
}

void BM_StyleSheetOverLoopback(benchmark::State& st) { getOverOneConnection(st, 0, "/style.css"); }

// A reply of the status's size whose handler only copies it, over one kept-alive connection: what the HTTP
// exchange and loopback cost by themselves for that many bytes, the floor under the status reply's figure.
void BM_SameSizeReplyOverLoopback(benchmark::State& st) {
  const std::string body(static_cast<size_t>(st.range(0)), 'x');
  auto listener = *web::Listener::Listen(0);
  auto serving = std::async(std::launch::async, [&] {
    return listener->Serve([&](const web::Request&, web::Response& w) { w.SetBody(body, "text/plain"); }, nullptr);
  });
  {
    KeptAliveClient client(listener->Port());
    const std::string request = "GET / HTTP/1.1\r\nHost: " + listener->Address() + "\r\n\r\n";
    for (auto _ : st) {
      if (client.Get(request).first != 200) {
        st.SkipWithError("request failed");
        break;
      }
    }
  }
  listener->Shutdown();
  base::Ignore(serving.get(), "the figures are taken by then");
}

// 50 clients, each on a kept-alive connection of its own, ask for the status of a short queue 20 times each;
// the rate is requests per second of all of them.
void BM_ConcurrentClients(benchmark::State& st) {
  constexpr int kClients = 50;
  constexpr int kEach = 20;
  Queue queue(20);
  Served served(queue);
  const std::string request = served.Request("/api/status");
  std::atomic<int> failed{0};
  for (auto _ : st) {
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&] {
        web::testing::RawConnection client(served.listener->Port());
        for (int n = 0; n < kEach; ++n) {
          if (!client.Send(request) || client.Read().status != 200) ++failed;
        }
      });
    }
    for (auto& c : clients) c.join();
  }
  if (failed > 0) st.SkipWithError("requests failed");
  st.SetItemsProcessed(st.iterations() * kClients * kEach);
}

void BM_StatusSerialiseOnly(benchmark::State& st) {
  Queue queue(static_cast<int>(st.range(0)));
  // The same picture the reply shows, read once.
  web::StatusSources sources;
  sources.state = queue.store->Snapshot();
  sources.listed = web::listedJobs(*queue.store, std::move(sources.state.jobs), queue.store->Borrowed());
  sources.state.jobs = std::move(sources.listed.jobs);
  sources.listed.jobs.clear();
  sources.activity = queue.engine->Activity();
  sources.localMode = true;
  sources.driveConnected = true;
  sources.update = web::emptyUpdateValue();
  sources.version = "1.0.0";
  size_t bytes = 0;
  for (auto _ : st) {
    std::string text = web::statusText(sources);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  st.counters["reply_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_StatusReplyOverLoopback)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)
    ->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_StatusSerialiseOnly)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)
    ->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_StatusRouteOnly)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)
    ->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SameSizeReplyOverLoopback)->Arg(569298)->Arg(5690300)->Unit(benchmark::kMillisecond)
    ->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_StyleSheetOverLoopback)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ConcurrentClients)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace corvellan

BENCHMARK_MAIN();
