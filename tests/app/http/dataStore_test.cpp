#include "dataStore.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::shared_ptr<FaceChip> chipFilledWith(unsigned char value) {
  auto chip = std::make_shared<FaceChip>();
  chip->fill(value);
  return chip;
}

TEST(DataStoreTest, NewStoreIsStaleAndLeavesThePointerAlone) {
  DataStore store;
  auto mine = chipFilledWith(1);
  const FaceChip* before = mine.get();
  EXPECT_FALSE(store.getData(mine));
  EXPECT_EQ(mine.get(), before);
}

TEST(DataStoreTest, ChipStaysFreshForFiveTicksAndGoesStaleOnTheSixth) {
  DataStore store;
  auto chip = chipFilledWith(7);
  store.updateData(chip);
  for (int tick = 1; tick <= 5; ++tick) {
    store.tick();
    std::shared_ptr<FaceChip> got;
    ASSERT_TRUE(store.getData(got)) << "after tick " << tick;
    EXPECT_EQ(got.get(), chip.get());
  }
  store.tick();
  std::shared_ptr<FaceChip> got;
  EXPECT_FALSE(store.getData(got));
  EXPECT_EQ(got, nullptr);
  for (int tick = 0; tick < 100; ++tick) store.tick();
  EXPECT_FALSE(store.getData(got));
}

TEST(DataStoreTest, HandOverWhileStaleRefreshesAndOldChipLivesWithItsHolder) {
  DataStore store;
  store.updateData(chipFilledWith(1));
  std::shared_ptr<FaceChip> held;
  ASSERT_TRUE(store.getData(held));
  std::weak_ptr<FaceChip> old = held;
  for (int tick = 0; tick < 6; ++tick) store.tick();
  ASSERT_FALSE(store.getData(held));

  store.updateData(chipFilledWith(2));
  EXPECT_FALSE(old.expired()) << "a consumer still holds the first chip";
  EXPECT_EQ((*held)[0], 1);
  // Counter was reset: five more ticks keep the new chip available.
  for (int tick = 0; tick < 5; ++tick) store.tick();
  std::shared_ptr<FaceChip> first, second;
  ASSERT_TRUE(store.getData(first));
  ASSERT_TRUE(store.getData(second));
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ((*first)[0], 2);
  held.reset();
  EXPECT_TRUE(old.expired());
}

// One producer ticks and hands over chips as the screening loop does while several consumers
// take them. Every chip a consumer gets must be whole (all bytes of one hand-over) and no
// older than the one it got before.
TEST(DataStoreTest, ConsumersSeeWholeChipsInOrderWhileTheProducerRuns) {
  DataStore store;
  std::atomic<bool> done{false};
  std::atomic<long> served{0};
  std::atomic<int> torn{0};
  std::atomic<int> backwards{0};

  std::thread producer([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    unsigned int frame = 0;
    while (std::chrono::steady_clock::now() < end) {
      store.tick();
      // Every third frame has no face, and every 50th stretch of frames has none for long
      // enough to go stale, as when a person walks away.
      const bool faceSeen = (frame % 3 != 0) && (frame / 10) % 50 != 49;
      if (faceSeen) {
        auto chip = std::make_shared<FaceChip>();
        chip->fill(static_cast<unsigned char>(frame));
        // The first bytes carry the whole frame number so order can be checked past 255.
        std::memcpy(chip->data(), &frame, sizeof frame);
        store.updateData(std::move(chip));
      }
      ++frame;
    }
    done = true;
  });

  std::vector<std::thread> consumers;
  for (int c = 0; c < 4; ++c) {
    consumers.emplace_back([&] {
      unsigned int last = 0;
      while (!done) {
        std::shared_ptr<FaceChip> chip;
        if (!store.getData(chip)) continue;
        ++served;
        unsigned int frame = 0;
        std::memcpy(&frame, chip->data(), sizeof frame);
        const auto fill = static_cast<unsigned char>(frame);
        for (std::size_t i = sizeof frame; i < chip->size(); ++i) {
          if ((*chip)[i] != fill) {
            ++torn;
            break;
          }
        }
        if (frame < last) ++backwards;
        last = frame;
      }
    });
  }
  producer.join();
  for (auto& consumer : consumers) consumer.join();

  EXPECT_EQ(torn, 0);
  EXPECT_EQ(backwards, 0);
  EXPECT_GT(served, 0);
}

}  // namespace
