/*
 * Chooses the text to show from the kind alone; the client's error number and English detail do
 * not appear in it.
 */
#include "TalvoroCore/ModelStorage/ModelDownloadTransportError.h"

#include "TalvoroCore/Localisation/AppLocalization.h"

std::string ModelDownloadTransportError::message() const {
  switch (kind_) {
  case Kind::noConnection:
    return tr("The model server could not be reached. Check the network connection and try again.");
  case Kind::serverCertificate:
    return tr("Talvoro could not make a secure connection to the model server: its certificate "
              "was not accepted.");
  case Kind::proxyRefusal:
    return tr("The proxy refused the connection to the model server. Check the proxy settings.");
  case Kind::tooSlow:
    return tr("The download from the model server was too slow and was stopped. Try again later.");
  // Leaves the switch for the general text at the end, which gives every path a return value even
  // if kind_ matches no case.
  case Kind::other:
    break;
  }
  return tr("The download from the model server failed. Try again later.");
}
