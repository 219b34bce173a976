#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/whitelist/whitelist.hpp"
#include "process/flags.hpp"
#include "queue/fifo.hpp"
#include "testing/environment.hpp"
#include "testing/fake_head.hpp"
#include "testing/fake_manager.hpp"
#include "testing/fake_repository.hpp"
#include "testing/sync_reply.hpp"
#include "web/server.hpp"

namespace tessivar::testing {

inline const http::Field kSignedIn{"Cookie", "user=anonymous"};

// A server over in-memory fakes of the store and the back end, the real queue, the cookie
// whitelist and the repository's default deployment data. Requests go through Route first, then
// HandleLater with what Route carried, as the HTTP server sends them.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override { Build(); }
  void TearDown() override {
    process::GLOBAL_LOCK.store(0);
    process::GLOBAL_STATUS.store(0);
  }

  void Build(domain::Configuration config = {}) {
    server.reset();
    auto templates = web::TemplateSet::Load(std::string(TESSIVAR_SOURCE_DIR) + "/deploy/templates/");
    ASSERT_FALSE(templates.err) << templates.err.text();
    queue = queue::NewFIFO<domain::Environment>(static_cast<std::size_t>(config.MaxCapacity));
    server = std::make_unique<web::Server>(config, whitelist, *repo, manager, *queue, templates.value,
                                           std::string(TESSIVAR_SOURCE_DIR) + "/deploy/");
  }

  http::Decision Decide(const std::string& method, const std::string& target,
                        std::vector<http::Field> headers = {}) {
    FakeHead head(method, target, std::move(headers));
    return server->Route(head);
  }

  http::Response Send(const std::string& method, const std::string& target,
                      std::vector<http::Field> headers = {}, std::string body = {}) {
    FakeHead head(method, target, std::move(headers));
    std::optional<http::Response> answer = RouteAndHandle(*server, head, std::move(body));
    EXPECT_TRUE(answer) << method << " " << target << ": relayed, or not answered yet";
    return answer.value_or(http::Response{0, {}, {}, std::nullopt});
  }

  http::Response PostForm(const std::string& body, std::vector<http::Field> headers = {kSignedIn}) {
    headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    return Send("POST", "/environments", std::move(headers), body);
  }

  std::unique_ptr<fakes::FakeRepository> repo = std::make_unique<fakes::FakeRepository>();
  fakes::FakeManager manager;
  auth::whitelist::Whitelist whitelist{{"anonymous"}};
  std::unique_ptr<web::EnvironmentQueue> queue;  // start-up's in the program; outlives the server
  std::unique_ptr<web::Server> server;
};

}  // namespace tessivar::testing
