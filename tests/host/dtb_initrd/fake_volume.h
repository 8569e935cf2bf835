// A simple file system protocol over named byte strings, and a LoadFile2
// provider, for the loader tests. Both keep books: names opened, handles
// still open, how each call was made; and both can be told to fail.
#pragma once
#include <stdint.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "uefi/efi.h"

namespace fake {

class FakeVolume {
 public:
  FakeVolume();
  ~FakeVolume();
  FakeVolume(const FakeVolume&) = delete;
  FakeVolume& operator=(const FakeVolume&) = delete;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* protocol() { return &fs_.protocol; }

  // Files by their name as Open receives it.
  std::map<std::u16string, std::vector<uint8_t>> files;
  // FileSize reported for a name instead of its true length.
  std::map<std::u16string, uint64_t> reported_size;
  // Names (also in `files`, whose bytes stand for its entries) that GetInfo
  // reports as directories; reading one is a problem, as it faults real
  // firmware that writes entries into a file's buffer.
  std::set<std::u16string> directories;
  // Per-name failures of Open, GetInfo and Read.
  std::map<std::u16string, EFI_STATUS> open_fails, info_fails, read_fails;
  EFI_STATUS open_volume_status = EFI_SUCCESS;
  // Largest byte count one Read delivers (0: all that was asked).
  uint32_t read_chunk = 0;
  // Extra bytes a Read claims beyond what it was asked for (a faulty driver).
  uint32_t read_overclaim = 0;

  std::vector<std::u16string> opened;    // every name passed to Open, in order
  std::vector<UINTN> info_buffer_sizes;  // the size each GetInfo offered
  uint32_t volumes_opened = 0;
  int open_volumes() const { return open_volumes_; }
  int open_files() const { return open_files_; }
  std::vector<std::string> problems;

  struct File;

 private:
  static EFI_STATUS open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self, EFI_FILE_PROTOCOL** root);
  static EFI_STATUS open(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** handle,
                         const char16_t* name, uint64_t mode, uint64_t attributes);
  static EFI_STATUS close(EFI_FILE_PROTOCOL* self);
  static EFI_STATUS read(EFI_FILE_PROTOCOL* self, UINTN* size, void* buffer);
  static EFI_STATUS get_info(EFI_FILE_PROTOCOL* self, const EFI_GUID* type, UINTN* size,
                             void* buffer);
  static File* file_of(EFI_FILE_PROTOCOL* self);

  struct Protocol {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol;  // first: self leads back to owner
    FakeVolume* owner;
  } fs_{};
  std::vector<std::unique_ptr<File>> handles_;
  int open_volumes_ = 0;
  int open_files_ = 0;
};

// LoadFile2 on a handle whose device path is the initrd vendor media path.
class FakeInitrdProvider {
 public:
  FakeInitrdProvider();
  FakeInitrdProvider(const FakeInitrdProvider&) = delete;
  FakeInitrdProvider& operator=(const FakeInitrdProvider&) = delete;
  EFI_LOAD_FILE2_PROTOCOL* protocol() { return &load_file_.protocol; }
  // The handle's own device path: the vendor node built from the GUID
  // constant, then the end node.
  const uint8_t* device_path() const { return path_; }

  std::vector<uint8_t> contents;
  EFI_STATUS query_status = EFI_BUFFER_TOO_SMALL;  // the size query's answer
  EFI_STATUS load_status = EFI_SUCCESS;
  uint32_t reported_load_bytes = 0;  // non-zero: the byte count the load reports
  bool reports_nothing = false;      // the load succeeds and reports 0 bytes

  struct Call {
    const uint8_t* file_path;
    BOOLEAN boot_policy;
    UINTN buffer_size;
    void* buffer;
  };
  std::vector<Call> calls;

 private:
  static EFI_STATUS load(EFI_LOAD_FILE2_PROTOCOL* self, EFI_DEVICE_PATH_PROTOCOL* file_path,
                         BOOLEAN boot_policy, UINTN* buffer_size, void* buffer);
  struct Protocol {
    EFI_LOAD_FILE2_PROTOCOL protocol;  // first: self leads back to owner
    FakeInitrdProvider* owner;
  } load_file_{};
  uint8_t path_[24];
};

}  // namespace fake
