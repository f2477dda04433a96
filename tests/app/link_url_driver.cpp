// Reads delivered links for the differential test: with "--table", prints the unit test's links;
// otherwise reads links from standard input and prints, for each, how the program reads it.
// Links travel as hex, one a line, so that any byte survives; answers are JSON, one a line.
#include <fmt/format.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/deep_link_cases.h"
#include "app/lib.h"
#include "app/link_url.h"

namespace tolvin {
namespace {

std::string to_hex(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return out;
}

std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// {"url": null or {"scheme", "host", "port"}, "token": ... or "error": ...}
nlohmann::json reading_of(std::string_view link) {
  nlohmann::json answer;
  if (const auto url = parse_link_url(link)) {
    answer["url"] = {{"scheme", url->scheme},
                     {"host", url->host ? nlohmann::json(*url->host) : nlohmann::json()},
                     {"port", url->port ? nlohmann::json(*url->port) : nlohmann::json()}};
  } else {
    answer["url"] = nullptr;
  }
  if (const auto token = parse_deep_link_token(link)) {
    answer["token"] = *token;
  } else {
    answer["error"] = token.error();
  }
  return answer;
}

}  // namespace
}  // namespace tolvin

int main(int argc, char** argv) {
  using namespace tolvin;
  if (argc > 1 && std::string_view(argv[1]) == "--table") {
    for (const auto* cases : {&testing::kLinkCheckCases, &testing::kUrlStandardCases}) {
      for (const auto& c : *cases) std::cout << to_hex(c.link) << '\n';
    }
    return 0;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::cout << reading_of(from_hex(line)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
              << '\n';
  }
  return 0;
}
