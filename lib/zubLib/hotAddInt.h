/*
 * Private pieces shared by the hot-add manager and the hot-add object: the data-object types the
 * transport builds, kind tests over a type's lineage, and small readers of device fields.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "oskan/oskan.h"
#include "tandrel/tandrel.h"

namespace ZubLib::HotAdd {

extern const Oskan::Type kConfigSpecType;      // "VirtualMachineConfigSpec"
extern const Oskan::Type kDeviceSpecType;      // "VirtualDeviceConfigSpec"
extern const Oskan::Type kConnectInfoType;     // "VirtualDeviceConnectInfo"
extern const Oskan::Type kOptionValueType;     // "OptionValue"
extern const Oskan::Type kBackingSpecType;     // "VirtualDeviceConfigSpecBackingSpec"
extern const Oskan::Type kCryptoRegisterType;  // "CryptoSpecRegister"

/* The type or one of its ancestors is named `name`. */
bool IsOfKind(const Oskan::Type &type, std::string_view name);
/* The field as a 32-bit number, or nothing when it is unset or not a number. */
std::optional<int32_t> OptionalInt(const Oskan::DataObject &object, std::string_view field);
/* The field's data object, or null. */
Tandrel::Ref<Oskan::DataObject> FieldObject(const Oskan::DataObject &object,
                                            std::string_view field);
/* A copy of the object whose nested data objects (in fields and arrays) are copies too. */
Tandrel::Ref<Oskan::DataObject> DeepCopy(const Oskan::DataObject &object);
/* The parent of a backing of the kinds that have one; null for the others. */
Tandrel::Ref<Oskan::DataObject> ParentBackingOf(const Oskan::DataObject &backing);
/* A backing by a file: a file backing or one of the disk kinds. */
bool IsFileBacking(const Oskan::DataObject &backing);
/* The kinds of disk backing whose uuid the transport reads and clears. */
bool HasBackingUuid(const Oskan::DataObject &backing);

}  // namespace ZubLib::HotAdd
