// /_test/…: what tests use to steer and read the server (README.md, "Test endpoints"). These
// requests are neither switched nor recorded.
#pragma once

#include <httplib.h>

#include "ChannelEndpoints.h"
#include "FaultSwitches.h"
#include "RequestLog.h"
#include "StatsEndpoint.h"

namespace updateserver {

class TestEndpoints {
 public:
  TestEndpoints(FaultSwitches& switches, RequestLog& requests, StatsEndpoint& stats, ChannelEndpoints& channels)
      : switches_(switches), requests_(requests), stats_(stats), channels_(channels) {}

  void answer(const httplib::Request& req, httplib::Response& res);

 private:
  FaultSwitches& switches_;
  RequestLog& requests_;
  StatsEndpoint& stats_;
  ChannelEndpoints& channels_;
};

}  // namespace updateserver
