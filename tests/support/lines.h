// The lines skarn prints, byte for byte, as the end-to-end tests expect them.
#pragma once

#include <string>
#include <vector>

inline const std::string kUsage =
    "VELK-20 Firmware Uploader for Linux v0.1\n"
    "  skarn [filename.hex] [port]\n\n";
inline const std::string kLoaded = "Loading HEX file...\nHEX file loaded...\n";
inline const std::string kChecksumsOk = "EOL checksums OK...\n";
inline const std::string kProceed = "Proceed with firmware upload \n\n";
inline const std::string kQuestion = "Errors detected in HEX file, continue <Y/N>?";
inline const std::string kExiting = "\nExiting...\n";
// Everything a clean file prints before the port is opened.
inline const std::string kHead = kLoaded + kChecksumsOk + kProceed;

inline const std::string kSynced = "VELK Synchronized, starting uploading...\n\n";
inline const std::string kSuccess = "100.00 Complete.     \r\nSuccess!\n";
inline const std::string kTimeOut = "\nError Time Out during Reading\n";
inline const std::string kFailed = "\nUpload Failed!\n";
inline const std::string kUploadError = "\nUpload error!     \n";
inline const std::string kNoSync = "Failed to Synchronize communication, Aborting!\n";

inline std::string OpenError(const std::string& node) {
  return "Error opening device : " + node + "\n";
}

inline std::string ReadError(int length) {
  return "**** ERROR READING ****\nReading lenght is " + std::to_string(length) + " should be 1\n";
}

// The progress line for a percentage as printed ("8.00"), and one line for each of several.
inline std::string Progress(const std::string& percent) {
  return "\r" + percent + " Complete.            \r";
}
inline std::string Progress(const std::vector<std::string>& percents) {
  std::string lines;
  for (const std::string& p : percents) lines += Progress(p);
  return lines;
}
