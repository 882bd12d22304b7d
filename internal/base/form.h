// The application/x-www-form-urlencoded form of request bodies and query strings, as Google's OAuth endpoints
// read them. libcurl's own escaping writes "%20" for a space, so it is not used for these.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace corvellan::base {

// Leaves A-Z, a-z, 0-9, "-", "_", "." and "~" as they are, writes a space as "+" and every other byte as
// "%" and two upper-case hexadecimal digits.
std::string FormEscape(std::string_view text);

// "name=value" pairs joined by "&", in ascending byte order of the names, both sides escaped.
std::string FormEncode(const std::map<std::string, std::string>& values);

// The reverse of FormEscape: "+" is a space and "%" with two hexadecimal digits is that byte; a "%" without
// them stays as it is.
std::string FormUnescape(std::string_view text);

// The "name=value" pairs of a query string or form body, both sides unescaped, in the order given; a pair
// without "=" has an empty value.
std::multimap<std::string, std::string> FormDecode(std::string_view text);

}  // namespace corvellan::base
