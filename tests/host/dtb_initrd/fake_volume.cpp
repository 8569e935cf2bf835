/*
 * Answers firmware-style calls for a file system and for a LoadFile2 provider from bytes held in
 * memory. A callback receives only a protocol pointer, so each protocol struct sits first in a
 * larger one and a cast leads back to the fake's state. Opening the volume yields a root handle,
 * opening a name copies that into a file handle, and info and reads then look the name up in the
 * volume's maps. Misuse of a handle is noted in a problem list, and handles live as long as the
 * volume, so use after close can still be detected.
 */
#include "tests/host/dtb_initrd/fake_volume.h"

#include <string.h>

#include "uefi/dtb_initrd.h"

namespace fake {

struct FakeVolume::File {
  EFI_FILE_PROTOCOL protocol;  // first: self leads back here
  FakeVolume* volume;
  bool root;
  bool open;
  std::u16string name;
  uint64_t position;
};

FakeVolume::FakeVolume() {
  fs_.protocol.Revision = 0x00010000;
  fs_.protocol.OpenVolume = open_volume;
  fs_.owner = this;
}

// Defined here because destroying handles_ needs the complete File, which the header only
// declares.
FakeVolume::~FakeVolume() = default;

FakeVolume::File* FakeVolume::file_of(EFI_FILE_PROTOCOL* self) {
  return reinterpret_cast<File*>(self);
}

EFI_STATUS FakeVolume::open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self,
                                   EFI_FILE_PROTOCOL** root) {
  FakeVolume* v = reinterpret_cast<Protocol*>(self)->owner;
  // Counted before the configured failure, so refused attempts show up too; open_volumes_ counts
  // only handles given out and not yet closed.
  ++v->volumes_opened;
  if (v->open_volume_status != EFI_SUCCESS) return v->open_volume_status;
  auto file = std::make_unique<File>();
  file->protocol.Revision = 0x00010000;
  file->protocol.Open = open;
  file->protocol.Close = close;
  file->protocol.Read = read;
  file->protocol.GetInfo = get_info;
  file->volume = v;
  file->root = true;
  file->open = true;
  *root = &file->protocol;
  // Moving the unique_ptr leaves the File where it is, so the pointer just handed out stays valid
  // as handles_ grows.
  v->handles_.push_back(std::move(file));
  ++v->open_volumes_;
  return EFI_SUCCESS;
}

EFI_STATUS FakeVolume::open(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** handle,
                            const char16_t* name, uint64_t mode, uint64_t attributes) {
  File* parent = file_of(self);
  FakeVolume* v = parent->volume;
  if (!parent->open || !parent->root) v->problems.push_back("Open on a closed or non-root handle");
  if (mode != EFI_FILE_MODE_READ || attributes != 0) v->problems.push_back("Open not read-only");
  const std::u16string wanted(name);
  v->opened.push_back(wanted);
  if (auto f = v->open_fails.find(wanted); f != v->open_fails.end()) return f->second;
  if (v->files.find(wanted) == v->files.end()) return EFI_NOT_FOUND;
  // Copying the parent carries over the callbacks, the volume and the open flag, so only the root
  // mark, the name and the position need setting.
  auto file = std::make_unique<File>(*parent);
  file->root = false;
  file->name = wanted;
  file->position = 0;
  *handle = &file->protocol;
  v->handles_.push_back(std::move(file));
  ++v->open_files_;
  return EFI_SUCCESS;
}

EFI_STATUS FakeVolume::close(EFI_FILE_PROTOCOL* self) {
  File* f = file_of(self);
  // A second close leaves the counters as they are, so they cannot drop below zero.
  if (!f->open) {
    f->volume->problems.push_back("Close of a closed handle");
    return EFI_INVALID_PARAMETER;
  }
  f->open = false;
  --(f->root ? f->volume->open_volumes_ : f->volume->open_files_);
  return EFI_SUCCESS;
}

// Delivers the least of what remains, what was asked and a non-zero read_chunk. With 10 bytes,
// position 4, a request for 8 and a chunk of 5, that is 5, and the position moves to 9. At the end
// of the file 0 bytes are delivered with success; read_overclaim raises only the reported size.
EFI_STATUS FakeVolume::read(EFI_FILE_PROTOCOL* self, UINTN* size, void* buffer) {
  File* f = file_of(self);
  FakeVolume* v = f->volume;
  if (!f->open || f->root) v->problems.push_back("Read on a closed handle or the volume");
  if (v->directories.count(f->name) != 0) v->problems.push_back("Read of a directory");
  if (auto r = v->read_fails.find(f->name); r != v->read_fails.end()) return r->second;
  const std::vector<uint8_t>& bytes = v->files[f->name];
  uint64_t count = bytes.size() - f->position;
  if (count > *size) count = *size;
  if (v->read_chunk != 0 && count > v->read_chunk) count = v->read_chunk;
  memcpy(buffer, bytes.data() + f->position, count);
  f->position += count;
  *size = static_cast<UINTN>(count) + v->read_overclaim;
  return EFI_SUCCESS;
}

EFI_STATUS FakeVolume::get_info(EFI_FILE_PROTOCOL* self, const EFI_GUID* type, UINTN* size,
                                void* buffer) {
  File* f = file_of(self);
  FakeVolume* v = f->volume;
  v->info_buffer_sizes.push_back(*size);
  if (!efi_guid_equal(*type, EFI_FILE_INFO_ID)) return EFI_UNSUPPORTED;
  if (auto r = v->info_fails.find(f->name); r != v->info_fails.end()) return r->second;
  // The name takes two bytes per unit plus a terminator: six letters need 14 bytes after the
  // offset.
  const uint32_t needed =
      EFI_FILE_INFO_NAME_OFFSET + 2 * static_cast<uint32_t>(f->name.size() + 1);
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  // The whole record is the firmware's: fill what the name leaves too.
  memset(buffer, 0x5a, *size);
  EFI_FILE_INFO head{};
  head.Size = needed;
  auto reported = v->reported_size.find(f->name);
  head.FileSize = reported != v->reported_size.end() ? reported->second : v->files[f->name].size();
  head.PhysicalSize = head.FileSize;
  if (v->directories.count(f->name) != 0) head.Attribute = EFI_FILE_DIRECTORY;
  memcpy(buffer, &head, sizeof head);
  memcpy(static_cast<uint8_t*>(buffer) + EFI_FILE_INFO_NAME_OFFSET, f->name.c_str(),
         2 * (f->name.size() + 1));
  *size = needed;
  return EFI_SUCCESS;
}

FakeInitrdProvider::FakeInitrdProvider() {
  load_file_.protocol.LoadFile = load;
  load_file_.owner = this;
  const EFI_GUID& g = MOVRA_EFI_INITRD_MEDIA_GUID;
  // The length of 20 covers 4 header bytes and 16 GUID bytes. The shifts write Data1 to Data3 low
  // byte first whatever the host's byte order.
  const uint8_t path[24] = {
      EFI_DEVICE_PATH_TYPE_MEDIA, EFI_DEVICE_PATH_SUBTYPE_MEDIA_VENDOR, 20, 0,
      static_cast<uint8_t>(g.Data1), static_cast<uint8_t>(g.Data1 >> 8),
      static_cast<uint8_t>(g.Data1 >> 16), static_cast<uint8_t>(g.Data1 >> 24),
      static_cast<uint8_t>(g.Data2), static_cast<uint8_t>(g.Data2 >> 8),
      static_cast<uint8_t>(g.Data3), static_cast<uint8_t>(g.Data3 >> 8),
      g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
      g.Data4[7],
      EFI_DEVICE_PATH_TYPE_END, EFI_DEVICE_PATH_SUBTYPE_END_ENTIRE, 4, 0};
  memcpy(path_, path, sizeof path_);
}

EFI_STATUS FakeInitrdProvider::load(EFI_LOAD_FILE2_PROTOCOL* self,
                                    EFI_DEVICE_PATH_PROTOCOL* file_path, BOOLEAN boot_policy,
                                    UINTN* buffer_size, void* buffer) {
  FakeInitrdProvider* p = reinterpret_cast<Protocol*>(self)->owner;
  p->calls.push_back(Call{reinterpret_cast<const uint8_t*>(file_path), boot_policy, *buffer_size,
                          buffer});
  const UINTN bytes = static_cast<UINTN>(p->contents.size());
  // A missing or short buffer is treated as a size query; the size is filled in only when the
  // answer is EFI_BUFFER_TOO_SMALL.
  if (buffer == nullptr || *buffer_size < bytes) {
    if (p->query_status == EFI_BUFFER_TOO_SMALL) *buffer_size = bytes;
    return p->query_status;
  }
  if (p->load_status != EFI_SUCCESS) return p->load_status;
  // All the contents are written whatever count is reported, and reports_nothing wins over
  // reported_load_bytes.
  memcpy(buffer, p->contents.data(), bytes);
  *buffer_size = p->reports_nothing              ? 0
                 : p->reported_load_bytes != 0 ? p->reported_load_bytes
                                               : bytes;
  return EFI_SUCCESS;
}

}  // namespace fake
