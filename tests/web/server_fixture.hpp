#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "auth/whitelist/whitelist.hpp"
#include "process/flags.hpp"
#include "queue/fifo.hpp"
#include "testing/fake_head.hpp"
#include "testing/fake_manager.hpp"
#include "testing/fake_repository.hpp"
#include "web/server.hpp"

namespace tessivar::testing {

inline const http::Field kSignedIn{"Cookie", "user=anonymous"};

inline domain::Environment Env(std::int64_t id, std::string user, domain::Status status,
                               std::string flavor = "jupyter/scipy", std::string allocation = "tiny") {
  domain::Environment e;
  e.ID = id;
  e.User = std::move(user);
  e.Flavor = std::move(flavor);
  e.Status = std::move(status);
  e.Expiry = Timestamp{1709619746, 500000000, Timestamp::Zone::UTC, 0};
  e.Allocation = std::move(allocation);
  return e;
}

// A server over in-memory fakes of the store and the back end, the real queue, the cookie
// whitelist and the repository's default deployment data. Requests go through Route first, then
// Handle, as the HTTP server sends them.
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
    http::Decision d = Decide(method, target, headers);
    EXPECT_NE(d.kind, http::Decision::Kind::Relay) << method << " " << target;
    if (d.kind == http::Decision::Kind::Respond) return d.response;
    // As the HTTP server does: a body the decision does not ask for never reaches the handler.
    if (!d.read_body) body.clear();
    return server->Handle(http::Request{method, target, std::move(headers), std::move(body), false});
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
