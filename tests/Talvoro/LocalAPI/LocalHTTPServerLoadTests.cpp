#include "tests/Talvoro/LocalAPI/LoopbackTestSupport.h"

#include "Talvoro/LocalAPI/LocalHTTPServer.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define TALVORO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TALVORO_ASAN 1
#endif
#endif
#ifdef TALVORO_ASAN
// From the sanitizer runtime; GCC ships no header for it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using namespace std::chrono_literals;

constexpr std::size_t clientCount = 200;

// Bytes the process holds on its heap now.
std::size_t heapBytesInUse() {
#ifdef TALVORO_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

std::string pathOf(std::size_t client) {
  std::string path(1, '/');
  path += std::to_string(client);
  return path;
}

// Opens every connection first, then sends every request, then reads every answer, so all the
// clients are connected, and all the handlers asleep, at the same time. Connections open in
// waves that the server has accepted before the next: the listen backlog is only 16, and a
// connection beyond it waits a second for its SYN to be sent again.
void serveConcurrentClients(std::uint16_t port) {
  constexpr std::size_t wave = 8;
  const std::size_t descriptors = loopback::openDescriptorCount();
  std::vector<FileDescriptor> clients;
  for (std::size_t i = 0; i < clientCount; ++i) {
    clients.push_back(loopback::connectTo(port));
    ASSERT_TRUE(clients.back().isOpen()) << i;
    if (clients.size() % wave == 0) {
      ASSERT_TRUE(loopback::eventually(
          [&] { return loopback::openDescriptorCount() == descriptors + 2 * clients.size(); }));
    }
  }
  for (std::size_t i = 0; i < clientCount; ++i) {
    loopback::sendAll(clients[i].get(), "GET " + pathOf(i) + " HTTP/1.1\r\n\r\n");
  }
  for (std::size_t i = 0; i < clientCount; ++i) {
    EXPECT_EQ(loopback::receiveAll(clients[i].get()),
              (LocalHTTPResponse{200, "OK", "text/plain", pathOf(i)}.serialized()))
        << i;
  }
}

TEST(LocalHTTPServerLoad, AnswersTwoHundredConcurrentClientsAndReleasesEverything) {
  loopback::StateRecorder states;
  LocalHTTPServer server([](LocalHTTPRequest request, LocalAPIResponder respond) {
    std::this_thread::sleep_for(20ms);
    respond(LocalHTTPResponse{200, "OK", "text/plain", request.path});
  });
  server.start(0, states.handler());
  const auto reported = states.waitFor(2);
  ASSERT_EQ(reported.size(), 2u);
  const std::uint16_t port = reported[1].port;
  ASSERT_NE(port, 0);

  const std::size_t descriptors = loopback::openDescriptorCount();
  // A first round warms up what is made once (thread stacks the system keeps for reuse).
  serveConcurrentClients(port);
  ASSERT_TRUE(loopback::eventually([&] { return loopback::openDescriptorCount() == descriptors; }));
  const std::size_t heapBytes = heapBytesInUse();

  serveConcurrentClients(port);
  EXPECT_TRUE(loopback::eventually([&] { return loopback::openDescriptorCount() == descriptors; }))
      << loopback::openDescriptorCount() << " descriptors, " << descriptors << " at the start";
  // Nothing stays behind of a connection: not its object, its buffer or its threads.
  constexpr std::size_t slack = 16 << 10;
  EXPECT_TRUE(loopback::eventually([&] { return heapBytesInUse() <= heapBytes + slack; }))
      << heapBytesInUse() << " heap bytes in use, " << heapBytes << " at the start";
}

} // namespace
