/*
 * Checks how spooler records become printer entries and how configured network printers are merged
 * into that list. printer_from_info2 derives a state, connection and default flag from one record,
 * or drops the record when it has no name. merge_printers lets configured entries override spooler
 * entries of the same name and orders the combined list.
 */
#include <gtest/gtest.h>

#include "ovra/infrastructure/printer/discovery.hpp"

namespace ovra::infrastructure::printer {
namespace {

using domain::PrinterConnection;
using domain::PrinterInfo;
using domain::PrinterKind;
using domain::PrinterState;

TEST(PrinterFromRecord, StateConnectionAndSkips) {
  struct Case {
    int state;
    std::vector<std::string> reasons;
    bool accepting;
    PrinterState expected;
  };
  // IPP printer-state 3, 4 and 5 are idle, processing and stopped; stopped with "paused" still
  // reads Idle. Only a bare reason or one ending in -error counts as an error. "offline" counts
  // when bare, -error or -report, and not accepting jobs alone gives Offline.
  const Case cases[] = {
      {3, {"none"}, true, PrinterState::Idle},
      {5, {"paused"}, true, PrinterState::Idle},
      {4, {}, true, PrinterState::Printing},
      {4, {"offline-report"}, true, PrinterState::Offline},
      {3, {"media-empty-error"}, true, PrinterState::Error},
      {3, {"media-jam"}, true, PrinterState::Error},
      {3, {"media-empty"}, true, PrinterState::Error},
      {3, {"media-jam-error"}, true, PrinterState::Error},
      // Warnings and reports of a reason are not errors.
      {3, {"media-jam-warning"}, true, PrinterState::Idle},
      {3, {"media-empty-warning"}, true, PrinterState::Idle},
      {4, {"media-jam-report"}, true, PrinterState::Printing},
      {3, {"media-empty-report"}, true, PrinterState::Idle},
      {3, {"media-jammed-paper"}, true, PrinterState::Idle},
      {4, {"toner-low-warning"}, true, PrinterState::Printing},
      {3, {"toner-low"}, true, PrinterState::Idle},
      {3, {"offline"}, true, PrinterState::Offline},
      {3, {"offline-warning"}, true, PrinterState::Idle},
      {3, {"offline-error"}, true, PrinterState::Offline},
      {3, {"other-error", "offline-report"}, true, PrinterState::Offline},
      {3, {}, false, PrinterState::Offline},
  };
  for (const Case& c : cases) {
    // Fields in order: name, device URI, an empty optional, state, reasons, accepting, default.
    SpoolerRecord r{"p", "socket://h", std::nullopt, c.state, c.reasons, c.accepting, false};
    EXPECT_EQ(printer_from_info2(r)->state, c.expected)
        << c.state << " " << (c.reasons.empty() ? "" : c.reasons[0]);
  }
  // A device with no scheme, such as "usb001", gives a Usb connection, and the address is kept
  // exactly as given.
  SpoolerRecord usb{"Caixa", "usb001", std::nullopt, 3, {}, true, true};
  const auto info = printer_from_info2(usb);
  EXPECT_EQ(info->connection, PrinterConnection::Usb);
  EXPECT_EQ(info->address, "usb001");
  EXPECT_TRUE(info->is_default);
  // An empty name and an absent name both drop the record.
  EXPECT_EQ(printer_from_info2({std::string(), "usb://x", std::nullopt, 3, {}, true, false}),
            std::nullopt);
  EXPECT_EQ(printer_from_info2({std::nullopt, "usb://x", std::nullopt, 3, {}, true, false}),
            std::nullopt);
  // User info is removed up to the last "@" before the host; an "@" in the query is kept, and a
  // URI without credentials is returned unchanged.
  EXPECT_EQ(strip_uri_credentials("ipp://user:pa@ss@host:631/printers/x?y=@"),
            "ipp://host:631/printers/x?y=@");
  EXPECT_EQ(strip_uri_credentials("usb://Zebra/ZT410?serial=1"), "usb://Zebra/ZT410?serial=1");
}

TEST(MergePrinters, ConfiguredEntriesReplaceByExactNameAndSortByBytes) {
  auto spooler = [](std::string name, bool is_default) {
    return PrinterInfo{std::move(name), PrinterKind::Pdf, PrinterConnection::Spooler,
                       "ipp://x",       "Driver",         PrinterState::Printing,
                       is_default};
  };
  domain::Config config;
  // Traced: config "Zebra" replaces only the spooler entry with exactly that name, and its default
  // flag is lost, while "zebra" stays. The later "dup" wins. Kinds "Pdf" and "PDF" give Pdf, while
  // "zpl" and "pdf " give Zpl.
  config.printers.network = {{"Zebra", "192.0.2.7", 9100, "Pdf"},
                             {"dup", "192.0.2.1", 1, "zpl"},
                             {"dup", "192.0.2.2", 6101, "pdf "},
                             {"Éclair", "192.0.2.9", 9100, "PDF"}};
  const auto merged = merge_printers(
      {spooler("zebra", false), spooler("Zebra", true), spooler("argox", false)}, config);
  std::vector<std::string> names;
  for (const auto& p : merged) names.push_back(p.system_name);
  // Byte order puts uppercase before lowercase, and "Éclair" last because its first UTF-8 byte is
  // above ASCII.
  EXPECT_EQ(names, (std::vector<std::string>{"Zebra", "argox", "dup", "zebra", "Éclair"}));
  EXPECT_EQ(merged[0], (PrinterInfo{"Zebra", PrinterKind::Pdf, PrinterConnection::Network,
                                    "192.0.2.7:9100", std::nullopt, PrinterState::Idle, false}));
  EXPECT_EQ(merged[2].address, "192.0.2.2:6101");
  EXPECT_EQ(merged[2].kind, PrinterKind::Zpl);  // "pdf " is not "pdf"
  EXPECT_EQ(merged[3].connection, PrinterConnection::Spooler);
  EXPECT_TRUE(merge_printers({}, domain::Config{}).empty());
}

}  // namespace
}  // namespace ovra::infrastructure::printer
