// The content fetched as a job is received: handed to the worker's download of its address once,
// forgotten when it failed, dropped with the job, and never more than a few at a time.

#include "ovra/application/use_cases/early_content.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_harness.hpp"
#include "ovra/domain/release.hpp"

namespace ovra::application::testing {
namespace {

using Content = EarlyContent::Content;
using boost::asio::experimental::awaitable_operators::operator||;

Content bytes(std::string_view text) { return std::vector<std::uint8_t>(text.begin(), text.end()); }

// Each download waits until the test answers it, or until its token is cancelled (then it fails
// as a cut transfer does).
class GatedApi final : public ApiClient {
 public:
  struct Call {
    std::string url;
    runtime::CancelToken answered;
    Content answer;
    bool cut = false;
  };

  asio::awaitable<Content> download(std::string url, runtime::CancelToken cancel) override {
    auto call = std::make_shared<Call>();
    call->url = std::move(url);
    calls.push_back(call);
    auto answered = call->answered.cancelled();
    auto stopped = cancel.cancelled();
    (void)co_await (std::move(answered) || std::move(stopped));
    if (!call->answered.is_cancelled()) {
      call->cut = true;
      co_return std::unexpected(domain::PrintError{ErrorCode::Timeout, "interrompido"});
    }
    co_return call->answer;
  }
  void answer(std::size_t call, Content content) {
    calls.at(call)->answer = std::move(content);
    calls.at(call)->answered.cancel();
  }
  std::size_t count(const std::string& url) const {
    return static_cast<std::size_t>(
        std::ranges::count_if(calls, [&](const auto& call) { return call->url == url; }));
  }

  asio::awaitable<std::expected<RegisterResponse, ApiClientError>> register_station(
      runtime::CancelToken) override {
    co_return std::unexpected(ApiClientError{"não usado"});
  }
  asio::awaitable<std::expected<PollResponse, ApiClientError>> fetch_jobs(
      std::optional<std::string>, runtime::CancelToken) override {
    co_return std::unexpected(ApiClientError{"não usado"});
  }
  asio::awaitable<std::expected<void, ApiClientError>> report_status(
      domain::JobReport, runtime::CancelToken) override {
    co_return std::unexpected(ApiClientError{"não usado"});
  }
  asio::awaitable<std::expected<void, ApiClientError>> report_printers(
      std::vector<domain::PrinterInfo>, runtime::CancelToken) override {
    co_return std::unexpected(ApiClientError{"não usado"});
  }
  asio::awaitable<std::expected<std::optional<domain::Release>, ApiClientError>> check_update(
      runtime::CancelToken) override {
    co_return std::unexpected(ApiClientError{"não usado"});
  }

  std::vector<std::shared_ptr<Call>> calls;
};

class EarlyContentTest : public AgentHarness {
 protected:
  EarlyContentTest() {
    registry = std::make_shared<PrinterRegistry>(printers);
    content = std::make_shared<EarlyContent>(gated, registry, outputs, pass_token, 2);
  }

  // Lets every coroutine that can go on run until it waits again.
  asio::awaitable<void> settle() {
    for (int i = 0; i < 16; ++i) co_await asio::post(io, asio::use_awaitable);
  }

  // The worker's download of `job`'s content, running beside the test body.
  struct Download {
    std::optional<Content> result;
  };
  static asio::awaitable<void> run_download(std::shared_ptr<EarlyContent> through, std::string url,
                                            runtime::CancelToken stop,
                                            std::shared_ptr<Download> into) {
    into->result = co_await through->download(std::move(url), std::move(stop));
  }
  std::shared_ptr<Download> download(const domain::Job& job, runtime::CancelToken cancel = {}) {
    auto taken = std::make_shared<Download>();
    (void)runtime::spawn(io.get_executor(), run_download(content, job.content_url, cancel, taken),
                         "download");
    return taken;
  }

  std::shared_ptr<GatedApi> gated = std::make_shared<GatedApi>();
  std::shared_ptr<PrinterRegistry> registry;
  runtime::CancelToken pass_token;
  std::shared_ptr<EarlyContent> content;
};

TEST_F(EarlyContentTest, TheWorkerTakesTheEarlyFetchOnceWaitingForItWhileItRuns) {
  const auto job = make_job("a");
  run([&]() -> asio::awaitable<void> {
    co_await registry->refresh_printers();
    content->start(io.get_executor(), job);
    co_await settle();
    EXPECT_EQ(gated->count(job.content_url), 1u);

    auto first = download(job);
    co_await settle();
    EXPECT_FALSE(first->result.has_value()) << "handed over before the fetch ended";
    EXPECT_EQ(gated->count(job.content_url), 1u) << "the worker fetched again";
    gated->answer(0, bytes("A"));
    co_await settle();
    EXPECT_EQ(first->result, bytes("A"));
    EXPECT_EQ(content->held(), 0u);

    // A retry downloads as it always did.
    auto again = download(job);
    co_await settle();
    EXPECT_EQ(gated->count(job.content_url), 2u);
    gated->answer(1, bytes("A2"));
    co_await settle();
    EXPECT_EQ(again->result, bytes("A2"));
  });
}

// Whatever became of the early fetch, the worker gets what its own download gets.
TEST_F(EarlyContentTest, AFailedOrUnfinishedEarlyFetchLeavesTheWorkerItsOwnDownload) {
  struct Case {
    const char* name;
    bool failed_before_taken;  // else the worker is waiting when it fails
    bool worker_cancelled;     // the worker's own token ends the wait
  };
  for (const Case c : {Case{"failed before the worker came", true, false},
                       Case{"failed while the worker waited", false, false},
                       Case{"the worker stopped waiting", false, true}}) {
    SCOPED_TRACE(c.name);
    gated = std::make_shared<GatedApi>();
    content = std::make_shared<EarlyContent>(gated, registry, outputs, pass_token, 2);
    const auto job = make_job("b");
    const Content refused = std::unexpected(
        domain::PrintError{ErrorCode::Timeout, "download respondeu 503 Service Unavailable"});
    run([&]() -> asio::awaitable<void> {
      co_await registry->refresh_printers();
      content->start(io.get_executor(), job);
      co_await settle();
      if (c.failed_before_taken) gated->answer(0, refused);
      runtime::CancelToken worker;
      auto taken = download(job, worker);
      co_await settle();
      if (c.worker_cancelled) {
        worker.cancel();
      } else if (!c.failed_before_taken) {
        gated->answer(0, refused);
      }
      co_await settle();
      EXPECT_EQ(gated->calls.size(), 2u) << "no download of the worker's own";
      if (gated->calls.size() != 2) co_return;
      if (c.worker_cancelled) {
        EXPECT_TRUE(gated->calls[0]->cut) << "the early fetch was left running";
        EXPECT_TRUE(gated->calls[1]->cut);
        EXPECT_EQ(taken->result,
                  Content(std::unexpected(domain::PrintError{ErrorCode::Timeout, "interrompido"})));
      } else {
        EXPECT_FALSE(taken->result.has_value());
        gated->answer(1, bytes("B"));
        co_await settle();
        EXPECT_EQ(taken->result, bytes("B"));
      }
      EXPECT_EQ(content->held(), 0u);
    });
  }
}

TEST_F(EarlyContentTest, DroppedClearedAndBounded) {
  const auto a = make_job("a");
  const auto b = make_job("b");
  const auto c = make_job("c");
  run([&]() -> asio::awaitable<void> {
    co_await registry->refresh_printers();
    // Not fetched: a printer the list does not know, a format its output refuses.
    content->start(io.get_executor(), make_job("unknown", "nenhuma"));
    content->start(io.get_executor(), make_job("pdf", "rede", domain::JobFormat::Pdf));
    for (const auto& job : {a, b, c}) content->start(io.get_executor(), job);
    co_await settle();
    EXPECT_EQ(gated->calls.size(), 2u) << "beyond the bound, or for a job that cannot print";
    EXPECT_EQ(gated->count(c.content_url), 0u);
    EXPECT_EQ(content->held(), 2u);

    // Canceled or removed: its fetch stops, and the job (if it ever prints) downloads anew.
    gated->answer(1, bytes("B"));
    co_await settle();
    content->drop("a");
    content->drop("b");
    co_await settle();
    EXPECT_TRUE(gated->calls[0]->cut);
    EXPECT_EQ(content->held(), 0u);
    auto taken = download(b);
    co_await settle();
    EXPECT_EQ(gated->count(b.content_url), 2u) << "a dropped content was handed over";
    gated->answer(2, bytes("B2"));

    // A freed place is taken again; the pass's end forgets all.
    content->start(io.get_executor(), c);
    co_await settle();
    EXPECT_EQ(gated->count(c.content_url), 1u);
    content->clear();
    co_await settle();
    EXPECT_TRUE(gated->calls.back()->cut);
    EXPECT_EQ(content->held(), 0u);
    pass_token.cancel();
    content->start(io.get_executor(), a);
    EXPECT_EQ(content->held(), 0u) << "fetched after the pass ended";
  });
}

// Through the agent: the content goes out once, at receipt, and is what the worker prints.
TEST_F(EarlyContentTest, TheAgentDownloadsAReceivedJobOnce) {
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    co_await pass.receive(make_job("j1"));
    co_await pass.next_event(events::kJobDone);
    co_await pass.stop();
  });
  EXPECT_EQ(api->downloads(), std::vector<std::string>{make_job("j1").content_url});
  ASSERT_EQ(outputs->calls().size(), 1u);
  EXPECT_EQ(outputs->calls()[0].data, bytes(make_job("j1").content_url).value());
}

}  // namespace
}  // namespace ovra::application::testing
