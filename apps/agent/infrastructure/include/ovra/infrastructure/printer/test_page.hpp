#pragma once

#include <string>
#include <string_view>

namespace ovra::infrastructure::printer {

// Keeps printable ASCII only, with a backslash before ( ) and \.
std::string pdf_escape(std::string_view text);
// A one-page PDF document naming the printer, the station and the time; pure ASCII.
std::string test_page_pdf(std::string_view printer, std::string_view station,
                          std::string_view when);

// Drops ^ ~ CR and LF, so a name cannot end or reshape the label.
std::string zpl_escape(std::string_view text);
std::string test_page_zpl(std::string_view printer, std::string_view station,
                          std::string_view when);

}  // namespace ovra::infrastructure::printer
