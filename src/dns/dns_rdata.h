// TEMPORARY STAND-IN (not to be landed): replaced by the record-data module when it lands.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>
std::uint16_t dns_type_from_name(std::string_view word);
std::string dns_type_name(std::uint16_t type);
bool dns_type_cacheable(std::uint16_t type);
std::string dns_rdata_text(std::uint16_t type, std::span<const std::uint8_t> rdata);
bool dns_rdata_parse(std::uint16_t type, std::string_view text, std::vector<std::uint8_t>* out);
