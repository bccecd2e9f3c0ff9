// The operations client's request against a server that accepts and never answers: a cancelled
// Ctx ends the request with the Ctx's error instead of the client's 60-second time-out.

#include "ops/http_client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "common/ctx_error.h"
#include "common/runtime.h"

namespace zolvex::ops {
namespace {

// A fresh signing key in PEM form (PKCS#1).
std::string SigningKey() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

TEST(HttpClientTest, ACancelledCtxEndsAWaitingRequest) {
  boost::asio::io_context silent_io;
  boost::asio::ip::tcp::acceptor acceptor(silent_io,
                                          {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::tcp::socket held(silent_io);
  acceptor.async_accept(held, [](const boost::system::error_code&) {});  // accepts, never reads
  std::thread silent([&silent_io] { silent_io.run_for(std::chrono::seconds(30)); });

  Runtime runtime(1);
  runtime.Start();
  auto client = NewHttpClient(
      {.address = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()),
       .private_key = SigningKey(),
       .timeout = std::chrono::seconds(20)});
  ASSERT_TRUE(client) << client.error().Text();
  auto [ctx, cancel] = Ctx().WithCancel();
  auto pending = boost::asio::co_spawn(
      runtime.Executor(), (*client)->Call(ctx, "GET", "/api/backend/service", "", OpsCodes{}),
      boost::asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  cancel.Cancel();
  auto result = pending.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), ErrCanceled().Text());

  runtime.Stop();
  silent_io.stop();
  silent.join();
}

}  // namespace
}  // namespace zolvex::ops
