// TEMPORARY STAND-IN (not to be landed).
#include "dns/dns_rdata.h"
#include <cstdio>
#include <cstring>
namespace {
struct row { std::uint16_t t; const char* n; };
constexpr row rows[] = {{1,"A"},{2,"NS"},{5,"CNAME"},{6,"SOA"},{12,"PTR"},{15,"MX"},{16,"TXT"},{28,"AAAA"},{33,"SRV"},{35,"NAPTR"},{46,"RRSIG"},{64,"SVCB"},{65,"HTTPS"},{257,"CAA"}};
}
std::uint16_t dns_type_from_name(std::string_view w) {
    for (const row& r : rows) if (w.size()==std::strlen(r.n) && strncasecmp(w.data(), r.n, w.size())==0) return r.t;
    if (w.size() > 4 && strncasecmp(w.data(), "TYPE", 4) == 0) { unsigned v=0; for (char c: w.substr(4)) { if (c<'0'||c>'9') return 0; v=v*10+unsigned(c-'0'); if (v>65535) return 0;} return static_cast<std::uint16_t>(v);} 
    return 0;
}
std::string dns_type_name(std::uint16_t t) { for (const row& r : rows) if (r.t==t) return r.n; return "TYPE" + std::to_string(t); }
bool dns_type_cacheable(std::uint16_t t) { return t != 0 && t != 41 && t != 250 && t != 251 && t != 252 && t != 255 && t!=5; }
std::string dns_rdata_text(std::uint16_t, std::span<const std::uint8_t> d) { char b[8]; std::string s = "\\# " + std::to_string(d.size()) + " "; for (auto c: d) { std::snprintf(b, sizeof b, "%02x", c); s += b; } return s; }
bool dns_rdata_parse(std::uint16_t, std::string_view text, std::vector<std::uint8_t>* out) {
    if (text.rfind("\\# ", 0) != 0) { if (out) out->assign(text.begin(), text.end()); return !text.empty(); }
    std::string_view rest = text.substr(3); std::size_t sp = rest.find(' '); if (sp == rest.npos) return false;
    std::string_view hex = rest.substr(sp+1); if (hex.size()%2) return false; if (out) out->clear();
    for (std::size_t i=0;i<hex.size();i+=2){ unsigned v=0; if (std::sscanf(std::string(hex.substr(i,2)).c_str(), "%2x", &v)!=1) return false; if(out) out->push_back(static_cast<std::uint8_t>(v)); }
    return true;
}
