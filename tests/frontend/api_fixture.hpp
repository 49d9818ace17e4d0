#pragma once

// The local API in-process: an application started one-shot on a data folder
// emptied before every test, served by the program's own loopback server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "foundation/json.hpp"
#include "frontend/local_server.hpp"
#include "support/loopback_client.hpp"
#include "support/loopback_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace av::test {

/// A connection to 127.0.0.1:`port` whose reads and writes give up after 10
/// seconds; -1 when it cannot be made.
inline int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// Sends `request` as it is to 127.0.0.1:`port` and reads until the server
/// closes the connection, so that every header (or its absence) is the test's.
inline RawReply raw_request(int port, const std::string& request) {
  RawReply reply;
  const int fd = connect_loopback(port);
  if (fd < 0 || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(request.size())) {
    ::close(fd);
    ADD_FAILURE() << "cannot send the request";
    return reply;
  }
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) text.append(buffer, n);
  ::close(fd);
  const size_t head_end = text.find("\r\n\r\n");
  if (text.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) {
    ADD_FAILURE() << "no HTTP reply: " << text;
    return reply;
  }
  reply.status = std::stoi(text.substr(9, 3));
  reply.head = text.substr(0, head_end);
  reply.body = text.substr(head_end + 4);
  return reply;
}

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data folder is chosen once per process, so every test of the suite
    // shares one, emptied here.
    static TempDir base;
    static ScopedEnv data_env("AV_DATA_DIR", (base / "data").string());
    static ScopedEnv home_env("HOME", (base / "home").string());
    static ScopedEnv server_env("AV_SERVER",
                                "http://127.0.0.1:" + std::to_string(closed_loopback_port()));
    data = base / "data";
    home = base / "home";
    for (const auto& folder : {data, home}) {
      std::filesystem::remove_all(folder);
      std::filesystem::create_directories(folder);
    }
    write_bytes(data / "settings.json", json_text({{"ai_enabled", false}}, 2));

    app = std::make_unique<App>();
    app->start(/*background=*/false, /*oneshot=*/true);
    server = std::make_unique<LocalServer>(*app);
    ASSERT_TRUE(server->start());
    port = server->port();
    token = server->token();
    client = std::make_unique<httplib::Client>("127.0.0.1", port);
  }

  void TearDown() override {
    client.reset();
    server.reset();
    if (app) app->shutdown();
    app.reset();
  }

  httplib::Headers with_token() const { return {{"X-AV-Token", token}}; }

  /// GET or POST with the token; the JSON reply, after checking its status and
  /// the headers every JSON reply carries.
  nlohmann::json call(const std::string& method, const std::string& path,
                      const std::string& body = "", int status = 200) {
    const httplib::Result result = method == "GET"
                                       ? client->Get(path, with_token())
                                       : client->Post(path, with_token(), body, "application/json");
    if (!result) {
      ADD_FAILURE() << method << " " << path << ": no reply";
      return nullptr;
    }
    EXPECT_EQ(result->status, status) << method << " " << path << " " << body;
    EXPECT_EQ(result->get_header_value("Cache-Control"), "no-store") << path;
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/json") << path;
    const nlohmann::json value = parse_json(result->body);
    EXPECT_FALSE(value.is_discarded()) << result->body;
    return value;
  }

  /// The scan-status object once the job has left "scanning" (bounded wait).
  nlohmann::json finished_scan() {
    nlohmann::json status;
    for (int i = 0; i < 500; ++i) {
      status = call("GET", "/api/scan");
      if (json_string(status, "state", "scanning") != "scanning") return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the scan did not end: " << status;
    return status;
  }

  std::filesystem::path data;
  std::filesystem::path home;
  std::unique_ptr<App> app;
  std::unique_ptr<LocalServer> server;
  std::unique_ptr<httplib::Client> client;
  int port = 0;
  std::string token;
};

}  // namespace av::test
