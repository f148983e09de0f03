// The text form of the binary form format, in which the dialog's forms are written and kept in the
// source tree; the build turns each into its binary resource (formc/lumoformc.cpp).
//
//   object frmOption: TfrmOption            (or "inherited" / "inline")
//     Caption = 'Options'                    strings in quotes, '' for a quote, #13 for a character
//     Width = 640                            integers; 1.5 is a float; True, False, nil, identifiers
//     Hint = 'first part ' +                 "+" joins string pieces across lines
//       'second part'
//     Items.Strings = (                      lists
//       'a'
//       'b')
//     Anchors = [akLeft, akTop]              sets
//     Columns = <                            collections
//       item
//         Caption = 'Name'
//       end>
//     Data = {0A0B}                          binary, as hexadecimal digits
//     object btnOK: TButton                  owned components
//     end
//   end
//
// Text inside quotes may be UTF-8; #nnn gives the character of that code point.
#pragma once

#include <stdexcept>
#include <string>

#include "plugin/lumoFormStream.h"

namespace lumo {

class EFormTextError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

TFormObject ParseFormText(const std::string& text);

}  // namespace lumo
