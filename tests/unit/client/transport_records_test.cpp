#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "client/transport/records.hpp"
#include "client/transport/transport.hpp"
#include "types/sea/execute_params.hpp"

namespace {

using namespace std::chrono_literals;

TEST(TransportConfig, DefaultsAndTextForm) {
  client::transport::TransportConfig config;
  EXPECT_EQ(config.poll_timeout, 600s);
  EXPECT_EQ(config.poll_interval, 500ms);
  EXPECT_TRUE(config.morvelkast_enabled);
  EXPECT_EQ(config.to_string(),
            "TransportConfig { poll_timeout: 600000000000ns, poll_interval: 500000000ns, morvelkast_enabled: true }");
  config.morvelkast_enabled = false;
  EXPECT_TRUE(config.to_string().ends_with("morvelkast_enabled: false }"));
}

TEST(TransportInflightSlot, CopiesOfTheParametersShareOneSlot) {
  types::sea::ExecuteParams params;
  EXPECT_FALSE(params.statement_id_slot);
  params.statement_id_slot = std::make_shared<types::sea::InflightSlot>();
  types::sea::ExecuteParams copy = params;
  EXPECT_FALSE(copy.statement_id_slot->get());

  std::thread writer([slot = params.statement_id_slot] { slot->set("stmt-1"); });
  writer.join();
  EXPECT_EQ(copy.statement_id_slot->get(), "stmt-1");
  params.statement_id_slot->set("stmt-2");
  EXPECT_EQ(copy.statement_id_slot->get(), "stmt-2");
  copy.statement_id_slot->clear();
  EXPECT_FALSE(params.statement_id_slot->get());
}

TEST(TransportInflightSlot, TheCancelTokenStopsWhenACancelIsAskedForAlsoBeforeTheIdArrives) {
  types::sea::InflightSlot slot;
  // Nothing executes: a cancel is neither kept nor counted.
  auto idle = slot.cancel_requested_token();
  auto nothing = slot.request_cancel();
  EXPECT_FALSE(nothing.kept || nothing.send_now);
  EXPECT_FALSE(idle.stop_requested());

  // No id yet: the cancel is kept, and counts from now.
  slot.begin();
  auto first = slot.cancel_requested_token();
  EXPECT_TRUE(slot.request_cancel().kept);
  EXPECT_TRUE(first.stop_requested());
  // The id arrives: its recorder is told to send the kept cancel.
  EXPECT_TRUE(slot.set("stmt-1"));

  // A new execution starts clean; a cancel with the id known counts at once.
  slot.begin();
  auto second = slot.cancel_requested_token();
  EXPECT_FALSE(second.stop_requested());
  EXPECT_FALSE(slot.set("stmt-2"));
  EXPECT_FALSE(second.stop_requested());
  EXPECT_EQ(slot.request_cancel().send_now, "stmt-2");
  EXPECT_TRUE(second.stop_requested());

  slot.begin();
  auto third = slot.cancel_requested_token();
  slot.cancel_requested();
  EXPECT_TRUE(third.stop_requested());
}

}  // namespace
