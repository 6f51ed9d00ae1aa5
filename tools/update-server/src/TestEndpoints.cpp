/*
 * Routes the test-control requests by path and method to the switches, the statistics, the request
 * log and the channels.
 */
#include "TestEndpoints.h"

#include "JsonBodies.h"

namespace updateserver {

void TestEndpoints::answer(const httplib::Request& req, httplib::Response& res) {
  if (req.path == "/_test/switch" && req.method == "POST") {
    // Malformed JSON becomes a discarded value, which set() refuses as not being an object.
    std::string problem = switches_.set(json::parse(req.body, nullptr, false));
    if (!problem.empty()) return reply(res, 400, errorBody("invalid_switch", problem));
    return reply(res, 200, {{"status", "ok"}});
  }
  if (req.path == "/_test/reset" && req.method == "POST") {
    stats_.clear();
    requests_.clear();
    channels_.clearJoins();
    switches_.reset();  // last: the stalled requests it releases see everything else cleared
    return reply(res, 200, {{"status", "ok"}});
  }
  if (req.path == "/_test/stats" && req.method == "GET") return reply(res, 200, stats_.received());
  if (req.path == "/_test/requests" && req.method == "GET") {
    if (!req.has_param("path")) return reply(res, 200, requests_.all());
    auto entry = requests_.find(req.get_param_value("path"));
    // A path never seen answers 404 with a JSON null as its body.
    return reply(res, entry ? 200 : 404, entry ? *entry : json(nullptr));
  }
  // A known path with the wrong method ends here as well.
  reply(res, 404, errorBody("not_found", "No such test endpoint"));
}

}  // namespace updateserver
