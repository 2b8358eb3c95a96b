#pragma once
// Frame analysis: which MAC and which address a decoded frame teaches.
#include "pkg/snooper/decoder.h"

namespace pkg::snooper {

// Fills the analysis result of the decoder set (found, dhcp, ip, mac) from its decoded layers.
//   neighbour solicitation from ::  -> Ethernet source, target address
//   neighbour advertisement         -> Ethernet source, target address
//   DHCPv4                          -> client hardware address (dhcp set, address from the machine)
//   ARP request with zero target MAC, ARP reply -> sender MAC, sender address (Ethernet and
//                                                   IPv4 ARP only: types 1/0x0800, lengths 6/4)
void Analyze(ParsedLayers& p);

// The OUI check of a learnt MAC: its first three bytes equal one of the OUIs.
bool OuiMatches(Bytes mac, const std::vector<Oui>& ouis);

}  // namespace pkg::snooper
