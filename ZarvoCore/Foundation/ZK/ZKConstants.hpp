#pragma once
// The fixed texts of the private-files format. They are part of every stored and exchanged
// sealed value: a value made under one label opens under no other. Never change one of them
// once data exists; a new format gets new labels with a new version suffix.

#include <string_view>

namespace zarvo::ZK::labels {

// HKDF info inputs, one per derived key.
inline constexpr std::string_view deriveWrap = "zarvo-wrap-v01";
inline constexpr std::string_view deriveName = "zarvo-name-v01";
inline constexpr std::string_view deriveNameIndex = "zarvo-name-index-v01";
inline constexpr std::string_view deriveRecovery = "zarvo-recovery-v01";
inline constexpr std::string_view deriveOwnerProof = "zarvo-owner-v01";
inline constexpr std::string_view deriveDevice = "zarvo-device-v01";
inline constexpr std::string_view deriveDrop = "zarvo-drop-v01";
inline constexpr std::string_view deriveShare = "zarvo-share-v01";
inline constexpr std::string_view derivePreview = "zarvo-preview-v01";

// AES-GCM associated data, one per kind of sealed value.
inline constexpr std::string_view sealName = "name";
inline constexpr std::string_view sealFileKey = "fk";
inline constexpr std::string_view sealPreview = "preview";
inline constexpr std::string_view sealRecovery = "recovery";
inline constexpr std::string_view sealKeyCheck = "check";
inline constexpr std::string_view sealDevice = "device";
inline constexpr std::string_view sealShareKey = "share-key";
inline constexpr std::string_view sealShare = "share";
inline constexpr std::string_view sealDropBox = "drop";
inline constexpr std::string_view sealDropFileKey = "drop-fk";
inline constexpr std::string_view sealDropName = "drop-name";

// The text the key check seals; opening it proves a master key is the account's.
inline constexpr std::string_view keyCheckText = "zarvo-key-check-v01";

// The drop box's private key is sealed in its PKCS#8 DER form (SEC1 DER is read as well).

// Sizes other clients rely on.
static_assert(deriveWrap.size() == 14 && deriveName.size() == 14 && deriveNameIndex.size() == 20);
static_assert(deriveRecovery.size() == 18 && deriveOwnerProof.size() == 15 && deriveDevice.size() == 16);
static_assert(deriveDrop.size() == 14 && deriveShare.size() == 15 && derivePreview.size() == 17);
static_assert(sealName.size() == 4 && sealFileKey.size() == 2 && sealPreview.size() == 7);
static_assert(sealRecovery.size() == 8 && sealKeyCheck.size() == 5 && sealDevice.size() == 6);
static_assert(sealShareKey.size() == 9 && sealShare.size() == 5 && sealDropBox.size() == 4);
static_assert(sealDropFileKey.size() == 7 && sealDropName.size() == 9);
static_assert(keyCheckText.size() == 19);

}  // namespace zarvo::ZK::labels
