// The live status page: cpp-httplib serving the page, its script, its style
// and the status JSON.
#include "installserver/status_page.h"

#include <httplib.h>

namespace installserver {

namespace {

// Two threads answer: the page is for a few operators, not a crowd.
constexpr size_t pageThreads = 2;
// Time a read may wait for the client. With only two threads, a connection that goes silent would
// otherwise hold one of them for as long as it stays open.
constexpr time_t readTimeoutSeconds = 5;

// The page's own script and style only; no inline code, nothing from
// elsewhere, no framing.
const char securityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

}  // namespace

// The ids here are the contract with statusPageScript, which looks up title, totals,
// total-progress, updated, unreachable and rows. The eleven header cells stand in the order in
// which render() appends its cells, so a new column needs a change in both places. Script and
// style are linked rather than written inline because the security policy blocks inline code.
const char statusPageHtml[] = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Installation server</title>
<link rel="stylesheet" href="/status.css">
<script src="/status.js" defer></script>
</head>
<body>
<header>
<h1 id="title">Installation server</h1>
<p id="totals">Loading the status&hellip;</p>
<progress id="total-progress" max="1" value="0"></progress>
<p id="updated"></p>
<p id="unreachable" hidden>The server does not answer: the rows show its last status.</p>
</header>
<table id="fleet">
<thead><tr>
<th>Router</th><th>Name</th><th>Disk label</th><th>Identity</th><th>Step</th>
<th>File</th><th>Progress</th><th>Files</th><th>Rate</th><th>Last message</th><th>Result</th>
</tr></thead>
<tbody id="rows"></tbody>
</table>
</body>
</html>
)page";

// refresh() sets its timer only after an answer or a failure, so requests from one page do not
// overlap. A failed fetch, or an error inside render(), shows the notice and leaves the old rows.
// Rows are built in a fragment and swapped in together. An empty file gets max 1 and value 1,
// which draws a full bar instead of dividing nothing by nothing. megabytes() turns 2500000 into
// "2.50 MB" and 25000000 into "25.0 MB".
const char statusPageScript[] = R"page(// Renders the status JSON into the table; every text goes in as text.
"use strict";

function megabytes(bytes) {
  if (bytes < 1e6) return (bytes / 1e3).toFixed(1) + " kB";
  return (bytes / 1e6).toFixed(bytes < 1e7 ? 2 : 1) + " MB";
}

function cell(row, text, className) {
  const td = document.createElement("td");
  td.textContent = text;
  if (className) td.className = className;
  row.appendChild(td);
  return td;
}

function progressCell(row, file) {
  const td = cell(row, "");
  if (!file) return;
  const bar = document.createElement("progress");
  bar.max = Math.max(file.size, 1);
  bar.value = file.size > 0 ? file.bytes : 1;
  td.appendChild(bar);
  const label = document.createElement("span");
  label.textContent = " " + megabytes(file.bytes) + " of " + megabytes(file.size);
  td.appendChild(label);
}

function render(status) {
  document.getElementById("title").textContent =
      "Installation server on " + status.server.interface + " (" + status.server.mac + ")";
  const t = status.totals;
  document.getElementById("totals").textContent =
      t.clients + " routers: " + t.installed + " installed, " + t.failed + " failed, " +
      t.installing + " installing; " + megabytes(t.bytes_sent) + " sent, " +
      megabytes(t.rate) + "/s now";
  let sent = 0, total = 0;
  const rows = document.createDocumentFragment();
  for (const c of status.clients) {
    sent += c.bytes_sent;
    total += c.bytes_total;
    const row = document.createElement("tr");
    row.className = "router " + c.result;
    row.dataset.mac = c.mac;
    cell(row, c.mac, "mac");
    cell(row, c.name === null ? "" : c.name);
    cell(row, c.label);
    cell(row, c.identity.filter((part) => part !== "").join(" / "));
    cell(row, c.step);
    cell(row, c.file ? c.file.name : "");
    progressCell(row, c.file);
    cell(row, c.files_done + " of " + c.files_total);
    cell(row, c.rate > 0 ? megabytes(c.rate) + "/s" : "");
    cell(row, c.last_message.replace("T", " ").replace("Z", " UTC") + " (" +
        Math.round(c.silent_seconds) + " s ago)");
    cell(row, c.result + (c.reason ? ": " + c.reason : ""), "result");
    rows.appendChild(row);
  }
  document.getElementById("rows").replaceChildren(rows);
  const bar = document.getElementById("total-progress");
  bar.max = Math.max(total, 1);
  bar.value = sent;
  document.getElementById("updated").textContent =
      "Status of " + status.server.time.replace("T", " ").replace("Z", " UTC");
}

async function refresh() {
  try {
    const answer = await fetch("/status.json", {cache: "no-store"});
    if (!answer.ok) throw new Error(answer.statusText);
    render(await answer.json());
    document.getElementById("unreachable").hidden = true;
  } catch (error) {
    document.getElementById("unreachable").hidden = false;
  }
  setTimeout(refresh, 1000);
}

refresh();
)page";

// The colours hang on the class render() gives each row, "router " plus the result text: a result
// renamed in the JSON loses its colour here. A failed row's result cell wraps again, as its reason
// can be long.
const char statusPageStyle[] = R"page(body { font-family: sans-serif; margin: 1em; }
h1 { font-size: 1.3em; }
#total-progress { width: 40em; }
#unreachable { color: #a00; font-weight: bold; }
table { border-collapse: collapse; }
th, td { border-bottom: 1px solid #ccc; padding: 0.2em 0.6em; text-align: left; }
th, td { white-space: nowrap; }
td.mac { font-family: monospace; }
tr.installed td.result { color: #070; font-weight: bold; }
tr.failed td.result { color: #a00; font-weight: bold; white-space: normal; }
tr.failed { background: #fee; }
progress { width: 10em; }
)page";

// Only stores the callback; nothing listens and no thread exists until start().
StatusPage::StatusPage(std::function<std::string()> snapshot)
    : snapshot_(std::move(snapshot)) {}

// Destroying a std::thread that is still joinable terminates the process, and the handlers hold
// `this`, so serving must end before the members go.
StatusPage::~StatusPage() { stop(); }

// Limits, headers, routes and the Host check are all in place before the thread starts, so no
// request meets a half-configured server. Call stop() before starting again: assigning to a
// joinable thread_ terminates the process.
bool StatusPage::start(const std::string& host, int port, std::string* error) {
  server_ = std::make_unique<httplib::Server>();
  // The server takes ownership of the pool returned here.
  server_->new_task_queue = [] { return new httplib::ThreadPool(pageThreads); };
  server_->set_read_timeout(readTimeoutSeconds, 0);
  server_->set_payload_max_length(4096);
  // Set on the server rather than route by route, so a route added later carries them too.
  server_->set_default_headers({{"Content-Security-Policy", securityPolicy},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Cache-Control", "no-store"}});
  // The lambda keeps bare pointers, which is sound for the page arrays and the type literals
  // because both have static storage. Do not pass it the c_str() of a local string.
  auto fixed = [](const char* body, const char* type) {
    return [body, type](const httplib::Request&, httplib::Response& response) {
      response.set_content(body, type);
    };
  };
  server_->Get("/", fixed(statusPageHtml, "text/html; charset=utf-8"));
  server_->Get("/status.js", fixed(statusPageScript, "text/javascript; charset=utf-8"));
  server_->Get("/status.css", fixed(statusPageStyle, "text/css; charset=utf-8"));
  // Runs on a pool thread, so two browsers asking together can call snapshot_ twice at the same
  // moment; the callback has to cope with that.
  server_->Get("/status.json", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(snapshot_(), "application/json");
  });
  // Only requests for the address itself: a web site that points a name
  // of its own at this address (DNS rebinding) reaches the page in the
  // operator's browser under that name, and is refused.
  std::string shownHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // An IPv6 literal contains colons itself, so it stands in brackets to keep the port apart, the
  // form in which browsers send it.
  std::string expected = shownHost + ":" + std::to_string(port);
  server_->set_pre_routing_handler(
      [expected](const httplib::Request& request, httplib::Response& response) {
        // A request without a Host header yields an empty string here and is refused as well.
        // Unhandled passes the request on to the routes above.
        if (request.get_header_value("Host") == expected)
          return httplib::Server::HandlerResponse::Unhandled;
        // 421 is "Misdirected Request". Returning Handled ends the request here, so snapshot_ is
        // not called for it.
        response.status = 421;
        response.set_content("This page answers to http://" + expected + "/ only.\n",
                             "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
      });
  // Binding is done on the caller's thread so that a failure can be returned from start() with its
  // reason.
  if (!server_->bind_to_port(host, port)) {
    *error = "cannot listen on " + host + " port " + std::to_string(port) +
             " for the status page (in use, or not an address of this machine?)";
    // With server_ empty again, a later stop() or the destructor finds nothing to do.
    server_.reset();
    return false;
  }
  // listen_after_bind() blocks while the server runs, hence the separate thread.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return true;
}

// May be called repeatedly, and before start() or after a failed one. The order matters: stop()
// makes the listening call return, join() waits until the thread has left it, and only then is the
// server it was using destroyed.
void StatusPage::stop() {
  if (!server_) return;
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

}  // namespace installserver
