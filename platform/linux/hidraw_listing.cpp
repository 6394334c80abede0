// The hidraw platform's interface list: the device sets that SetupDi hands
// out, filled from sysfs (hidraw_sysfs.h), and their records. Opening a
// listed path is in hidraw_open.cpp; a set's close is in hidraw_handles.cpp.
#include <cstring>

#include "platform/linux/hidraw_objects.h"

namespace OrvaneHID::platform {

namespace {

constexpr std::uint32_t kInterfaceActive = 1;

}  // namespace

void HidrawPlatform::HidD_GetHidGuid(Guid* guid) { *guid = kHidInterfaceClass; }

Handle HidrawPlatform::SetupDiGetClassDevsA(const Guid* guid, std::uint32_t) {
  if (!guid) {
    Fail(kErrorInvalidParameter);
    return kInvalidHandle;
  }
  auto set = std::make_shared<DeviceSet>();
  // A list cut short by the descriptor limit would pass for one without the
  // devices it left out.
  const hidraw::DescriptorShortage shortage;
  if (*guid == kHidInterfaceClass)
    for (const auto& info : hidraw::ListInterfaces(sysfsRoot_)) {
      set->paths.push_back(hidraw::DevicePath(info));
      set->devices.push_back(hidraw::DeviceIdentity(info));
    }
  if (shortage.Seen()) {
    Fail(kErrorTooManyOpenFiles);
    return kInvalidHandle;
  }
  return Insert(std::move(set));
}

bool HidrawPlatform::SetupDiEnumDeviceInterfaces(Handle set, const Guid* guid, std::uint32_t index,
                                                 DeviceInterfaceData* data) {
  auto s = Find<DeviceSet>(set);
  if (!s) return Fail(kErrorInvalidHandle);
  if (!data || !guid) return Fail(kErrorInvalidParameter);
  if (data->cbSize != sizeof(DeviceInterfaceData)) return Fail(kErrorInvalidUserBuffer);
  if (!(*guid == kHidInterfaceClass) || index >= s->paths.size()) return Fail(kErrorNoMoreItems);
  data->InterfaceClassGuid = kHidInterfaceClass;
  data->Flags = kInterfaceActive;
  data->Reserved = index + 1;
  return true;
}

bool HidrawPlatform::SetupDiGetDeviceInterfaceDetailA(Handle set, DeviceInterfaceData* data,
                                                      std::uint8_t* detail,
                                                      std::uint32_t detailSize,
                                                      std::uint32_t* requiredSize) {
  auto s = Find<DeviceSet>(set);
  if (!s) return Fail(kErrorInvalidHandle);
  if (!data || data->cbSize != sizeof(DeviceInterfaceData)) return Fail(kErrorInvalidUserBuffer);
  if (data->Reserved == 0 || data->Reserved > s->paths.size()) return Fail(kErrorInvalidParameter);
  const std::string& path = s->paths[data->Reserved - 1];
  const auto needed = static_cast<std::uint32_t>(kDetailPathOffset + path.size() + 1);
  if (requiredSize) *requiredSize = needed;
  if (!detail) return Fail(detailSize == 0 ? kErrorInsufficientBuffer : kErrorInvalidUserBuffer);
  std::uint32_t cbSize = 0;
  std::memcpy(&cbSize, detail, sizeof(cbSize));
  if (cbSize != kDetailRecordSize) return Fail(kErrorInvalidUserBuffer);
  if (detailSize < needed) return Fail(kErrorInsufficientBuffer);
  std::memcpy(detail + kDetailPathOffset, path.c_str(), path.size() + 1);
  return true;
}

bool HidrawPlatform::GetInterfaceDeviceId(Handle set, DeviceInterfaceData* data, std::string* id) {
  auto s = Find<DeviceSet>(set);
  if (!s) return Fail(kErrorInvalidHandle);
  if (!data || !id || data->cbSize != sizeof(DeviceInterfaceData))
    return Fail(kErrorInvalidUserBuffer);
  if (data->Reserved == 0 || data->Reserved > s->devices.size())
    return Fail(kErrorInvalidParameter);
  *id = s->devices[data->Reserved - 1];
  return true;
}

}  // namespace OrvaneHID::platform
