/*
 * English sentences for the management client's errors: server faults by their class, the
 * client's own exceptions by their message, anything else as "Other error encountered: ".
 */
#pragma once

#include <exception>
#include <string>

#include "oskan/oskan.h"

namespace HeskSdkClient {

void ExceptionToMessage(const std::exception &exception, std::string &text);
void FaultToMessage(const Oskan::MethodFault &fault, std::string &text);

/* The builders of the detailed fault kinds; each replaces the whole text. */
void ManagedObjectNotFoundText(const Oskan::MethodFault &fault, std::string &text);
void AlreadyExistsText(const Oskan::MethodFault &fault, std::string &text);
void InvalidDatastoreText(const Oskan::MethodFault &fault, std::string &text);
void InvalidArgumentText(const Oskan::MethodFault &fault, std::string &text);
void MethodNotFoundText(const Oskan::MethodFault &fault, std::string &text);

}  // namespace HeskSdkClient
