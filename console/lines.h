// skarn's console lines, byte for byte as printed: the tool prints them from here (upload/,
// hex/, serial/) and the production station reads skarn's output against them. A text with
// a conversion is a printf format. All go to standard output but kCannotOpenLine, which
// goes to standard error.
//
//   LineText  a printed line as a reader that splits on '\r' and '\n' sees it.
//   UpTo      a line's text before a given character, such as its conversion's '%'.
#pragma once

#include <string_view>

// The command line.
inline constexpr char kBannerLine[] = "VELK-20 Firmware Uploader for Linux v0.1\n";
inline constexpr char kSkarnUsageLine[] = "  skarn [filename.hex] [port]\n\n";

// The load; kCannotOpenLine with the path.
inline constexpr char kCannotOpenLine[] = "Cannot open %s.\n";
inline constexpr char kLoadingLine[] = "Loading HEX file...\n";
inline constexpr char kLoadedLine[] = "HEX file loaded...\n";
inline constexpr char kSizeUnknownLine[] = "Filesize unknown!\n";
inline constexpr char kTooLargeLine[] = "Filesize too large!\n";
inline constexpr char kNoMemoryLine[] = "Insufficient Memory!\n";
inline constexpr char kNotHexLine[] = "Error in Hex file!\n";
inline constexpr char kSizeChangedLine[] = "Filesize changed!\n";
inline constexpr char kReadErrorLine[] = "Error reading HEX file!\n";

// The record scan, with the line numbers; after a flagged scan the question, and the end of
// the run when it is not answered yes.
inline constexpr char kChecksumErrorLine[] = "** Checksum error on line %ld\n";
inline constexpr char kRecordErrorLine[] = "** Error on line %ld\n";
inline constexpr char kScanQuestion[] = "Errors detected in HEX file, continue <Y/N>?";
inline constexpr char kScanDeclined[] = "\nExiting...\n";
inline constexpr char kChecksumsOkLine[] = "EOL checksums OK...\n";
inline constexpr char kProceedLine[] = "Proceed with firmware upload \n";
inline constexpr char kEmptyLine[] = "\n";

// The port, with its node, speed or format character.
inline constexpr char kOpenErrorLine[] = "Error opening device : %s\n";
inline constexpr char kSpeedErrorLine[] = "Error : Speed %s Unknown\n";
inline constexpr char kDataBitsErrorLine[] = "Error : %c bits data Unknown\n";
inline constexpr char kParityErrorLine[] = "Error : %c parity Unknown\n";
inline constexpr char kStopBitsErrorLine[] = "Error : %c bits stop Unknown\n";

// The exchange of one byte; the read error with the length read.
inline constexpr char kTimeOutLine[] = "\nError Time Out during Reading\n";
inline constexpr char kReadFailedLine[] = "**** ERROR READING ****\n";
inline constexpr char kReadLengthLine[] = "Reading lenght is %d should be 1\n";

// The upload: synchronisation, progress (with the percentage) and the outcomes.
inline constexpr char kNoSyncLine[] = "Failed to Synchronize communication, Aborting!\n";
inline constexpr char kSyncedLine[] = "VELK Synchronized, starting uploading...\n";
inline constexpr char kProgressLine[] = "\r%.2f Complete.            \r";
inline constexpr char kCompleteLine[] = "100.00 Complete.     \r";
inline constexpr char kSuccessLine[] = "\nSuccess!\n";
inline constexpr char kUploadErrorLine[] = "\nUpload error!     \n";
inline constexpr char kFailedLine[] = "\nUpload Failed!\n";

// A loop, not find(): compilers with the sanitizers on refuse find() in constant
// expressions.
constexpr std::string_view UpTo(std::string_view text, char end) {
  size_t length = 0;
  while (length < text.size() && text[length] != end) ++length;
  return text.substr(0, length);
}

constexpr std::string_view LineText(std::string_view printed) {
  size_t first = printed.find_first_not_of("\r\n");
  if (first == std::string_view::npos) return {};
  return printed.substr(first, printed.find_last_not_of("\r\n") - first + 1);
}
