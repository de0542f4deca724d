/*
 * Gives the JSON record descriptions of a doctor check, and of the doctor report that holds a list
 * of checks and printers. The shared record reader and writer work from these tables.
 */
#include "ovra/domain/doctor_json.hpp"

#include "ovra/domain/json_record_write.hpp"
#include "ovra/domain/printer_json.hpp"

namespace ovra::domain::json {

const RecordDesc& RecordOf<DoctorCheck>::desc() {
  // The hint is optional, and omit_null drops it from the written object whenever it would be
  // written as null. The other three members must be present when reading.
  static const RecordDesc desc{"struct DoctorCheck",
                               {
                                   required("id", &DoctorCheck::id),
                                   required("status", &DoctorCheck::status),
                                   required("message", &DoctorCheck::message),
                                   omit_null(optional("hint", &DoctorCheck::hint)),
                               }};
  return desc;
}

const RecordDesc& RecordOf<DoctorReport>::desc() {
  static const RecordDesc desc{"struct DoctorReport",
                               {
                                   required("version", &DoctorReport::version),
                                   required("os", &DoctorReport::os),
                                   required("checks", &DoctorReport::checks),
                                   required("printers", &DoctorReport::printers),
                               }};
  return desc;
}

}  // namespace ovra::domain::json
