// Stream report (".log"): a short plain-text summary of the indexed video
// stream, written next to the index file after the indexing pass. Every line
// is "label: value"; nothing in the system reads it back.
#pragma once

#include <cstdio>
#include <string>

// Creates szOutputBase + ".log" and fills it with the writer of
// VideoStream_Flag. False, with the reason printed, when the report cannot
// be written whole: a cut one (a full disk) is removed, and where the file
// cannot be created a regular file under the name (an earlier run's report)
// is removed, or named as not describing this index where it cannot be.
bool WriteLogFile();

// The report's name: szOutputBase + ".log".
std::string report_name();
// Removes a regular file under the report's name (an earlier run's report
// that would pass for this run's): kNone where there is none, kKept where
// it cannot be removed (errno says why).
enum class ReportRemoval { kNone, kRemoved, kKept };
ReportRemoval remove_report();

// One writer per codec; each reads the values that its analysis left behind
// in the process-wide state. Stream values outside the tables the writers
// name print as reserved or unknown, never as another entry's text.
void WriteAVCInfo(FILE* f);   // VideoStream_Flag 0
void WriteMPGInfo(FILE* f);   // VideoStream_Flag 1
void WriteVC1Info(FILE* f);   // VideoStream_Flag 3
void WriteHEVCInfo(FILE* f);  // VideoStream_Flag 4
