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

}  // namespace
