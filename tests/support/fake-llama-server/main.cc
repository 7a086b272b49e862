// A stand-in for llama-server in tests. It accepts exactly the command line
// the application builds (an unknown flag or a bad value exits 1, as the real
// server does), serves /health, /v1/chat/completions (server-sent events) and
// /v1/embeddings on 127.0.0.1, and checks the key file on /v1/*.
//
// Its behaviour comes from a scenario: the file named by -m, read as JSON
// when it is a JSON object (any other file gives the defaults). Keys:
//   load_ms            /health answers 503 for this long after start, then 200
//   never_ready        /health always answers 503
//   exit_before_ready  {"code": N | "signal": N, "lines": [...], "after_ms": N}: prints
//                      the lines to standard error ("{key}" becomes the key) and ends
//   exit_after_ms      ends by itself (exit code 1) this long after start
//   refuse_offload     exits 1 at once when started with "-ngl 99"
//   argv_file          writes the arguments there as a JSON array
//   record_file        appends one JSON line per /v1 request: path, authorization, body
//   health_file        appends one JSON line per /health request: authorization
//   chat               {"status": N, "body": "...", "crlf": bool, "events": [...]}:
//                      each event is {"data": value} (a string as it stands, else
//                      compact JSON), {"raw": "text"}, {"delay_ms": N}, or {"exit": N}
//                      (the server ends at once with that code: a crash mid-stream; with
//                      "marker": path, only when that file is missing, which it then writes,
//                      so a server started again streams on); an event
//                      may carry "split_at": [byte offsets] to be written in pieces;
//                      "variants": {"marker": [events], ...} streams instead the events
//                      of the marker found last in the request body (the latest prompt)
//   count_bytes_as_tokens  counts every byte of the request's message contents as a
//                      prompt token and, when they are more than the context (-c),
//                      refuses the chat request with 400 "exceed_context_size_error"
//                      as llama-server does (n_prompt_tokens, n_ctx)
//   count_chars_as_tokens  {"ascii": F, "other": F}: counts the message contents by
//                      character instead (an ASCII character as F tokens, any other as
//                      the other F, the sum rounded up), refusing alike: a tokenizer
//                      that packs English tighter than Arabic
//   exit_after_refusing  stops accepting connections before it writes such a refusal
//                      and ends (exit code 1) once it has been sent, so the next request
//                      finds the port closed, never a head from the ending process
//   script             [chat, chat, ...]: the Nth chat request (from 0) is answered as
//                      the Nth entry would be as "chat"; later requests use "chat"
//   embeddings         {"status": N, "body": "...", "dim": N, "order": [indices],
//                      "delay_ms": N}: the answer waits this long (a slow or hung server)
//   share_port         binds with SO_REUSEPORT, beside any listener of the port; without
//                      it the port is not shared, as the real server binds, and a port
//                      another socket holds ends the stand-in with exit code 1
// In "body" texts, "{key}" becomes the key; in chat "data", "{now_ms}" becomes
// the wall-clock time in milliseconds when the event is written.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using Json = nlohmann::ordered_json;

namespace {

[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "error: %s\n", message.c_str());
  std::exit(1);
}

struct Arguments {
  std::map<std::string, std::string> values;
  std::set<std::string> switches;
};

bool is_number(const std::string& v) {
  if (v.empty()) return false;
  size_t i = v[0] == '-' ? 1 : 0;
  if (i == v.size()) return false;
  for (; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return false;
  }
  return true;
}

Arguments parse_arguments(int argc, char** argv) {
  static const std::set<std::string> kNumbers = {"--port", "-c", "-np", "-ngl", "-t", "--cache-ram", "-b", "-ub"};
  static const std::map<std::string, std::set<std::string>> kChoices = {
      {"-fa", {"on", "off", "auto"}},
      {"--reasoning", {"on", "off", "auto"}},
      {"--reasoning-format", {"none", "auto", "deepseek", "deepseek-legacy"}},
      {"--pooling", {"none", "mean", "cls", "last", "rank"}},
  };
  static const std::set<std::string> kTexts = {"-m", "--host", "--api-key-file", "--cors-origins"};
  static const std::set<std::string> kSwitches = {"--no-webui", "--jinja", "--no-jinja", "--embedding"};
  Arguments out;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (kSwitches.contains(flag)) {
      out.switches.insert(flag);
      continue;
    }
    const bool known = kNumbers.contains(flag) || kChoices.contains(flag) || kTexts.contains(flag);
    if (!known) usage_error("invalid argument: " + flag);
    if (i + 1 >= argc) usage_error("expected value for argument " + flag);
    const std::string value = argv[++i];
    if (kNumbers.contains(flag) && !is_number(value)) usage_error("invalid value for " + flag + ": " + value);
    if (auto c = kChoices.find(flag); c != kChoices.end() && !c->second.contains(value)) {
      usage_error("invalid value for " + flag + ": " + value);
    }
    out.values[flag] = value;
  }
  for (const char* required : {"-m", "--port", "--api-key-file"}) {
    if (!out.values.contains(required)) usage_error(std::string("missing argument ") + required);
  }
  return out;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keys one per line; blank lines and lines starting with '#' are skipped.
std::vector<std::string> read_keys(const std::string& path) {
  std::vector<std::string> keys;
  std::istringstream in(read_all(path));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    keys.push_back(line);
  }
  return keys;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string with_key(const std::string& text, const std::vector<std::string>& keys) {
  return replace_all(text, "{key}", keys.empty() ? std::string() : keys.front());
}

// Deterministic unit vector of a text.
std::vector<float> embed_text(const std::string& text, size_t dim) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
  std::vector<float> v(dim);
  double norm = 0;
  for (size_t i = 0; i < dim; ++i) {
    h = h * 6364136223846793005ULL + 1442695040888963407ULL;
    v[i] = static_cast<float>(static_cast<double>(h >> 11) / static_cast<double>(1ULL << 53) * 2.0 - 1.0);
    norm += static_cast<double>(v[i]) * v[i];
  }
  norm = norm > 0 ? std::sqrt(norm) : 1.0;
  for (auto& x : v) x = static_cast<float>(x / norm);
  return v;
}

Json default_chat_events() {
  Json events = Json::array();
  auto delta = [](const char* text) {
    return Json{
        {"choices", Json::array({Json{{"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", nullptr}}})}};
  };
  events.push_back(
      {{"data", Json{{"choices", Json::array({Json{{"index", 0},
                                                   {"delta", {{"role", "assistant"}, {"content", nullptr}}},
                                                   {"finish_reason", nullptr}}})}}}});
  for (const char* piece : {"Hello", " from", " the", " stand-in."}) events.push_back({{"data", delta(piece)}});
  events.push_back(
      {{"data",
        Json{{"choices", Json::array({Json{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}})},
             {"timings", {{"predicted_per_second", 42.5}}}}}});
  events.push_back({{"data", Json{{"choices", Json::array()},
                                  {"usage", {{"completion_tokens", 4}, {"prompt_tokens", 10}, {"total_tokens", 14}}},
                                  {"timings", {{"predicted_per_second", 42.5}}}}}});
  events.push_back({{"data", "[DONE]"}});
  return events;
}

}  // namespace

int main(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  const Arguments args = parse_arguments(argc, argv);
  std::printf("fake-llama-server: argv:");
  for (int i = 1; i < argc; ++i) std::printf(" %s", argv[i]);
  std::printf("\n");
  std::fflush(stdout);

  Json scenario = Json::object();
  {
    const std::string text = read_all(args.values.at("-m"));
    Json parsed = Json::parse(text, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) scenario = std::move(parsed);
  }
  const std::vector<std::string> keys = read_keys(args.values.at("--api-key-file"));

  if (scenario.contains("argv_file")) {
    Json list = Json::array();
    for (int i = 1; i < argc; ++i) list.push_back(argv[i]);
    // Written under a temporary name and renamed, so a test that waits for
    // the file never reads it half-written.
    const std::string target = scenario["argv_file"].get<std::string>();
    std::ofstream(target + ".tmp") << list.dump() << "\n";
    std::rename((target + ".tmp").c_str(), target.c_str());
  }

  if (scenario.value("refuse_offload", false) && args.values.contains("-ngl") && args.values.at("-ngl") == "99") {
    std::fprintf(stderr, "error: no graphics device\n");
    return 1;
  }
  if (scenario.contains("exit_after_ms")) {
    const int ms = scenario["exit_after_ms"].get<int>();
    std::thread([ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      std::_Exit(1);
    }).detach();
  }

  if (scenario.contains("exit_before_ready")) {
    const Json& e = scenario["exit_before_ready"];
    std::this_thread::sleep_for(std::chrono::milliseconds(e.value("after_ms", 0)));
    for (const auto& line : e.value("lines", Json::array())) {
      std::fprintf(stderr, "%s\n", with_key(line.get<std::string>(), keys).c_str());
    }
    std::fflush(stderr);
    if (e.contains("signal")) std::raise(e["signal"].get<int>());
    return e.value("code", 1);
  }

  const int load_ms = scenario.value("load_ms", 0);
  const bool never_ready = scenario.value("never_ready", false);
  const std::string record_file = scenario.value("record_file", std::string());
  std::mutex record_mutex;
  std::atomic<size_t> chat_requests{0};
  const bool count_bytes_as_tokens = scenario.value("count_bytes_as_tokens", false);
  const Json char_costs = scenario.value("count_chars_as_tokens", Json());
  const bool exit_after_refusing = scenario.value("exit_after_refusing", false);
  // The prompt's tokens by the scenario's count; none without one.
  auto count_tokens = [&](const std::string& request_body) -> std::optional<size_t> {
    if (!count_bytes_as_tokens && !char_costs.is_object()) return std::nullopt;
    const Json body = Json::parse(request_body, nullptr, false);
    size_t bytes = 0;
    double weighed = 0;
    const double ascii = char_costs.is_object() ? char_costs.value("ascii", 1.0) : 1.0;
    const double other = char_costs.is_object() ? char_costs.value("other", 1.0) : 1.0;
    if (!body.is_discarded()) {
      for (const auto& m : body.value("messages", Json::array())) {
        const std::string content = m.value("content", std::string());
        bytes += content.size();
        for (const unsigned char c : content) {
          if (c < 0x80) {
            weighed += ascii;
          } else if ((c & 0xC0) != 0x80) {
            weighed += other;  // the first byte of a character
          }
        }
      }
    }
    if (count_bytes_as_tokens) return bytes;
    return static_cast<size_t>(std::ceil(weighed - 1e-9));
  };
  const size_t context = args.values.contains("-c") ? std::stoul(args.values.at("-c")) : 4096;

  httplib::Server server;
  std::once_flag stopped;
  // Set on the thread whose answer, once written, ends the server.
  static thread_local bool exit_once_written = false;
  server.set_logger([](const httplib::Request&, const httplib::Response&) {
    if (exit_once_written) std::_Exit(1);
  });
  auto authorized = [&](const httplib::Request& req, httplib::Response& res) {
    const std::string header = req.get_header_value("Authorization");
    for (const auto& k : keys) {
      if (header == "Bearer " + k) return true;
    }
    res.status = 401;
    res.set_content(R"({"error":{"code":401,"message":"Invalid API Key","type":"authentication_error"}})",
                    "application/json");
    return false;
  };
  auto record = [&](const httplib::Request& req) {
    if (record_file.empty()) return;
    Json line = {{"path", req.path},
                 {"authorization", req.get_header_value("Authorization")},
                 {"contentType", req.get_header_value("Content-Type")},
                 {"body", req.body}};
    std::lock_guard lock(record_mutex);
    std::ofstream(record_file, std::ios::app) << line.dump() << "\n";
  };

  const std::string health_file = scenario.value("health_file", std::string());
  server.Get("/health", [&](const httplib::Request& req, httplib::Response& res) {
    if (!health_file.empty()) {
      std::lock_guard lock(record_mutex);
      std::ofstream(health_file, std::ios::app)
          << Json{{"authorization", req.get_header_value("Authorization")}}.dump() << "\n";
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (never_ready || elapsed < std::chrono::milliseconds(load_ms)) {
      res.status = 503;
      res.set_content(R"({"error":{"message":"Loading model","type":"unavailable_error","code":503}})",
                      "application/json");
      return;
    }
    res.set_content(R"({"status":"ok"})", "application/json");
  });

  server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    if (!authorized(req, res)) return;
    if (const std::optional<size_t> tokens = count_tokens(req.body); tokens && *tokens > context) {
      res.status = 400;
      const std::string refusal = Json{{"error",
                                        {{"code", 400},
                                         {"message", "the request exceeds the available context size, try increasing it"},
                                         {"type", "exceed_context_size_error"},
                                         {"n_prompt_tokens", *tokens},
                                         {"n_ctx", context}}}}
                                      .dump();
      // The server ends once the refusal is written, as an engine that
      // crashes right after refusing does; it stops accepting connections
      // first, so no other request is answered by the ending process. (Its
      // body is then written whole, not by a content provider, which the
      // library stops writing once the server stops.)
      if (exit_after_refusing) {
        std::call_once(stopped, [&] { server.stop(); });
        exit_once_written = true;
      }
      res.set_content(refusal, "application/json");
      return;
    }
    const size_t nth = chat_requests++;
    const Json script = scenario.value("script", Json::array());
    const Json chat = nth < script.size() ? script[nth] : scenario.value("chat", Json::object());
    if (chat.contains("status")) {
      res.status = chat["status"].get<int>();
      res.set_content(with_key(chat.value("body", std::string()), keys), "application/json");
      return;
    }
    const bool crlf = chat.value("crlf", false);
    auto events = std::make_shared<Json>(chat.value("events", default_chat_events()));
    size_t latest = 0;
    const Json no_variants = Json::object();
    const Json& variants = chat.contains("variants") ? chat["variants"] : no_variants;
    for (const auto& [marker, variant] : variants.items()) {
      const size_t at = req.body.rfind(marker);
      if (at != std::string::npos && at + 1 > latest) {
        latest = at + 1;
        *events = variant;
      }
    }
    res.set_chunked_content_provider("text/event-stream", [events, crlf](size_t, httplib::DataSink& sink) {
      for (const auto& event : *events) {
        if (event.contains("delay_ms")) {
          std::this_thread::sleep_for(std::chrono::milliseconds(event["delay_ms"].get<int>()));
          continue;
        }
        if (event.contains("exit")) {
          const std::string marker = event.value("marker", std::string());
          if (marker.empty()) std::_Exit(event["exit"].get<int>());
          if (!std::ifstream(marker)) {
            std::ofstream(marker) << "ended\n";
            std::_Exit(event["exit"].get<int>());
          }
          continue;
        }
        std::string bytes;
        if (event.contains("raw")) {
          bytes = event["raw"].get<std::string>();
        } else if (event.contains("data")) {
          const Json& data = event["data"];
          bytes = "data: " + (data.is_string() ? data.get<std::string>() : data.dump()) + "\n\n";
          if (crlf) bytes = replace_all(bytes, "\n", "\r\n");
          // "{now_ms}" becomes the wall-clock time of the write (latency measurements).
          if (bytes.find("{now_ms}") != std::string::npos) {
            const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch());
            bytes = replace_all(bytes, "{now_ms}", std::to_string(now.count()));
          }
        }
        size_t from = 0;
        for (const auto& at : event.value("split_at", Json::array())) {
          const size_t to = std::min(at.get<size_t>(), bytes.size());
          if (to > from && !sink.write(bytes.data() + from, to - from)) return false;
          from = std::max(from, to);
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (from < bytes.size() && !sink.write(bytes.data() + from, bytes.size() - from)) return false;
      }
      sink.done();
      return true;
    });
  });

  server.Post("/v1/embeddings", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    if (!authorized(req, res)) return;
    const Json config = scenario.value("embeddings", Json::object());
    if (config.contains("delay_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(config["delay_ms"].get<int>()));
    }
    if (config.contains("status") || config.contains("body")) {
      res.status = config.value("status", 200);
      res.set_content(with_key(config.value("body", std::string()), keys), "application/json");
      return;
    }
    const Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.contains("input")) {
      res.status = 400;
      res.set_content(R"({"error":{"code":400,"message":"bad request","type":"invalid_request_error"}})",
                      "application/json");
      return;
    }
    std::vector<std::string> inputs;
    if (body["input"].is_string()) {
      inputs.push_back(body["input"].get<std::string>());
    } else {
      for (const auto& t : body["input"]) inputs.push_back(t.get<std::string>());
    }
    const size_t dim = config.value("dim", 8);
    std::vector<size_t> order;
    for (const auto& i : config.value("order", Json::array())) order.push_back(i.get<size_t>());
    if (order.empty()) {
      for (size_t i = 0; i < inputs.size(); ++i) order.push_back(i);
    }
    Json data = Json::array();
    for (size_t i : order) {
      if (i >= inputs.size()) continue;
      data.push_back({{"index", i}, {"embedding", embed_text(inputs[i], dim)}, {"object", "embedding"}});
    }
    Json out = {{"model", body.value("model", std::string())}, {"object", "list"}, {"data", data}};
    res.set_content(out.dump(), "application/json");
  });

  const std::string host = args.values.contains("--host") ? args.values.at("--host") : "127.0.0.1";
  const int port = std::stoi(args.values.at("--port"));
  // As the real server binds, the port is not shared: a port another socket
  // holds ends this server on the bind error. "share_port" binds as the HTTP
  // library does by default, with SO_REUSEPORT, beside another listener.
  if (!scenario.value("share_port", false)) {
    server.set_socket_options([](socket_t sock) {
      const int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
  }
  if (!server.bind_to_port(host.c_str(), port)) {
    std::fprintf(stderr, "error: couldn't bind to %s:%d\n", host.c_str(), port);
    return 1;
  }
  std::printf("fake-llama-server: listening on http://%s:%d\n", host.c_str(), port);
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}
