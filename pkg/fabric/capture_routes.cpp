/*
 * Binds the capture and traffic-condition operations to HTTP methods on a link id. Each handler
 * takes the id from the path, calls one operation on Captures or Conditions, and passes the Reply
 * to SendCaptureReply; the routes that read a body also cap its size.
 */
#include "pkg/fabric/capture_routes.h"

#include "pkg/response/response.h"

namespace pkg::fabric {

namespace {

// A Reply without a body, such as a 204, sends the status alone. A JSON null still counts as a
// body and is written out, which is how the state routes answer when there is nothing to report.
void SendCaptureReply(pkg::net::Response& res, const Reply& r) {
  if (r.body) {
    pkg::response::WriteJSONData(res, r.status, *r.body);
    return;
  }
  res.result(static_cast<unsigned>(r.status));
  res.body().clear();
}

}  // namespace

void PcapRoutes(Captures& captures, pkg::net::Router& r) {
  namespace http = pkg::net::http;
  using pkg::net::RequestContext;
  using pkg::net::Response;
  // Makes an owned string of the path parameter, and is copied into each handler because this
  // function returns before they run.
  auto id = [](const RequestContext& c) { return std::string(c.params.Get("linkID")); };
  r.Handle(http::verb::get, "/{linkID}", [&captures, id](const RequestContext& c, Response& res) {
    SendCaptureReply(res, captures.State(id(c)));
  });
  r.Handle(http::verb::post, "/{linkID}", [&captures, id](const RequestContext& c, Response& res) {
     SendCaptureReply(res, captures.Start(id(c), c.request.body()));
   }).MaxBody(kMaxBody);
  r.Handle(http::verb::delete_, "/{linkID}", [&captures, id](const RequestContext& c, Response& res) {
    SendCaptureReply(res, captures.StopCaptures(id(c)));
  });
}

// Built like PcapRoutes, except that a condition is set with PATCH.
void TcRoutes(Conditions& conditions, pkg::net::Router& r) {
  namespace http = pkg::net::http;
  using pkg::net::RequestContext;
  using pkg::net::Response;
  auto id = [](const RequestContext& c) { return std::string(c.params.Get("linkID")); };
  r.Handle(http::verb::patch, "/{linkID}", [&conditions, id](const RequestContext& c, Response& res) {
     SendCaptureReply(res, conditions.Configure(id(c), c.request.body()));
   }).MaxBody(kMaxBody);
  r.Handle(http::verb::get, "/{linkID}", [&conditions, id](const RequestContext& c, Response& res) {
    SendCaptureReply(res, conditions.State(id(c)));
  });
  r.Handle(http::verb::delete_, "/{linkID}", [&conditions, id](const RequestContext& c, Response& res) {
    SendCaptureReply(res, conditions.Remove(id(c)));
  });
}

}  // namespace pkg::fabric
