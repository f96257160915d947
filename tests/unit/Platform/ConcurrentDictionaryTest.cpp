/*
 * Checks a dictionary shared between threads: moving and taking an entry must leave the right keys
 * behind, and increments made by eight threads at once must all survive.
 */
#include "Platform/ConcurrentDictionary.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace quorvia;

TEST(ConcurrentDictionary, MovesAndTakesInOneStep)
{
    ConcurrentDictionary<std::string, std::string> attributes;
    attributes.set("/a", "documentID");
    attributes.move("/a", "/b");
    EXPECT_FALSE(attributes.contains("/a"));
    EXPECT_EQ(attributes.get("/b"), "documentID");

    attributes.set("/c", "stale");
    attributes.move("/missing", "/c");
    EXPECT_FALSE(attributes.contains("/c")) << "a source without an entry leaves the destination with none";

    EXPECT_EQ(attributes.take("/b"), "documentID");
    EXPECT_EQ(attributes.take("/b"), std::nullopt);
}

TEST(ConcurrentDictionary, ConcurrentUpdatesAreNotLost)
{
    ConcurrentDictionary<int, int> counters;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                // The increment runs inside update; a separate read and write would let two
                // threads start from the same value and lose one.
                counters.update(i % 10, [](int& value) { ++value; });
                (void)counters.get(i % 10);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    int total = 0;
    for (const auto& [key, value] : counters.snapshot())
        total += value;
    // Each thread adds 200 to each of ten keys, so a key ends at 1600.
    EXPECT_EQ(total, 8 * 2000);
}
