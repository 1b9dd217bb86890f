#include "records/changes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "service/server.h"

namespace varnel::changes_test {
namespace {

TEST(Changes, EachBumpMovesTheCountByOne) {
    const std::uint64_t before = changes::count();
    EXPECT_EQ(changes::bump(), before + 1);
    EXPECT_EQ(changes::bump(), before + 2);
    EXPECT_EQ(changes::count(), before + 2);
}

TEST(Changes, AWaitEndsAtOnceWhenTheCountHasMovedAndWhenAnotherThreadBumps) {
    const std::uint64_t seen = changes::count();
    changes::bump();
    EXPECT_EQ(changes::wait(seen, std::chrono::hours(1)), seen + 1);

    std::thread other([] { changes::bump(); });
    EXPECT_EQ(changes::wait(seen + 1, std::chrono::hours(1)), seen + 2);
    other.join();
}

TEST(Changes, TheRouteShowsTheCountAndEveryChangingPostMovesItFailedOrNot) {
    const server::RouteTable& routes = server::ROUTES();
    const server::RouteEntry& read = routes.get.at("/api/changes");
    EXPECT_TRUE(read.quick);
    EXPECT_EQ(read.lock, server::Lock::none);
    const server::Request none;
    // (the send is wrapped the same way; refusing it here would need an empty desk)
    for (const char* path : {"/api/model", "/api/plan", "/api/stops/remove", "/api/watch"}) {
        const std::uint64_t before = read.run(none)["seq"].get<std::uint64_t>();
        server::Request bad;
        bad.body = Json::array();  // refused by each of them before anything is read or written
        EXPECT_ANY_THROW((void)routes.post.at(path).run(bad)) << path;
        EXPECT_EQ(read.run(none)["seq"].get<std::uint64_t>(), before + 1) << path;
    }
}

}  // namespace
}  // namespace varnel::changes_test
