#pragma once
// Errors of the user, group and settings managers.
#include <string>

#include "orvek_core/common/exceptions.h"

namespace orvek_core::system_admin {

#define ORVEK_ADMIN_ERROR(Name, Base)                                                              \
  class Name : public common::Base {                                                               \
   public:                                                                                         \
    explicit Name(std::string message) : Base({common::PyArg::string(std::move(message))}) {}     \
    std::string_view name() const noexcept override { return #Name; }                              \
  }

// Raised with the id or name that was looked up.
ORVEK_ADMIN_ERROR(UserNotFound, NotFoundError);
ORVEK_ADMIN_ERROR(GroupNotFound, NotFoundError);
ORVEK_ADMIN_ERROR(ResourcePoolNotFound, NotFoundError);
// A login name or group name already taken.
ORVEK_ADMIN_ERROR(NameInUse, StateError);
// Account or configuration data refused; the message names the field.
ORVEK_ADMIN_ERROR(InvalidAccountData, ValidationError);
// A password check that failed where the caller must prove the old password.
ORVEK_ADMIN_ERROR(WrongPassword, PermissionDenied);
// More logins waiting for the password hashing than the bound allows (503).
ORVEK_ADMIN_ERROR(LoginsBusy, ComputeError);

#undef ORVEK_ADMIN_ERROR

}  // namespace orvek_core::system_admin

namespace orvek_core::system_admin {

class NoticeNotFound : public common::NotFoundError {
 public:
  explicit NoticeNotFound(std::string id) : NotFoundError({common::PyArg::string(std::move(id))}) {}
  std::string_view name() const noexcept override { return "NoticeNotFound"; }
};

// A pool that other pools use as their template cannot go (409).
class PoolInUse : public common::StateError {
 public:
  explicit PoolInUse(std::string message) : StateError({common::PyArg::string(std::move(message))}) {}
  std::string_view name() const noexcept override { return "PoolInUse"; }
};

// A connector that a deployed external-connector node is mapped to cannot go (409): the node
// would lose its device while it runs.
class ConnectorInUse : public common::StateError {
 public:
  explicit ConnectorInUse(std::string message) : StateError({common::PyArg::string(std::move(message))}) {}
  std::string_view name() const noexcept override { return "ConnectorInUse"; }
};

}  // namespace orvek_core::system_admin
