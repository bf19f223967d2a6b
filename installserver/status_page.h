// The live status page of the installation server: a small web server on
// the one address the operator names (`web` in the configuration), in a
// thread of its own, serving a page that shows the fleet (a row per
// router, a progress bar per file, the totals) and the status JSON that
// the page reads again every second. The HTTP side is cpp-httplib, as
// Debian packages it (libcpp-httplib-dev).
//
// The page puts every text into the document as text (textContent), never
// as markup, and is served with a Content-Security-Policy that allows its
// own script and style only: a label or name holding markup shows as the
// characters it is. It answers only requests whose Host is the address
// and port it listens on (421 otherwise), so that a web site cannot reach it
// under a name of its own through the operator's browser.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace installserver {

class StatusPage {
 public:
  // `snapshot` gives the status JSON at the moment it is called; it is
  // called from the page's thread.
  explicit StatusPage(std::function<std::string()> snapshot);
  ~StatusPage();
  StatusPage(const StatusPage&) = delete;
  StatusPage& operator=(const StatusPage&) = delete;

  // Binds to `host` (an IPv4 or IPv6 address literal) and `port` and starts
  // serving. False with the reason in *error when the address cannot be
  // bound.
  bool start(const std::string& host, int port, std::string* error);
  // Stops serving and waits for the thread; also done on destruction.
  void stop();

 private:
  std::function<std::string()> snapshot_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

// The page itself and its script and style, as served (for tests).
extern const char statusPageHtml[];
extern const char statusPageScript[];
extern const char statusPageStyle[];

}  // namespace installserver
