// Binary-coded decimal helpers offered to parameter scripts as the global `bcd`. They carry their
// own copy of the Buffer class, so that a script that replaces the global Buffer cannot break them.
"use strict";

var Buffer = require("buffer").Buffer;

// encode(number[, length | buffer]) -> buffer: the number, as an unsigned 32-bit integer, in pairs
// of decimal digits, one pair a byte (tens digit in the high nibble), most significant pair first.
// The pairs go right-aligned into the given buffer, or a new one of the given length, or one just
// long enough; unused leading bytes are 0, pairs that do not fit are dropped from the top.
function encode(number, target) {
  var value = number >>> 0;
  var pairs = [];
  while (value > 0) {
    var pair = value % 100;
    pairs.push((Math.floor(pair / 10) << 4) | (pair % 10));
    value = Math.floor(value / 100);
  }
  var out;
  if (target instanceof Uint8Array) {
    out = target;
  } else if (target === undefined || target === null) {
    out = Buffer.alloc(pairs.length);
  } else {
    out = Buffer.alloc(target);
  }
  for (var i = 0; i < out.length; i++) {
    var pairIndex = out.length - 1 - i;
    out[i] = pairIndex < pairs.length ? pairs[pairIndex] : 0;
  }
  return out;
}

// decode(buffer) -> number: the digits of every byte in order, high nibble first. A nibble above 9
// is not a decimal digit and fails with "wrong buffer".
function decode(buffer) {
  var value = 0;
  for (var i = 0; i < buffer.length; i++) {
    var high = buffer[i] >> 4;
    var low = buffer[i] & 0x0f;
    if (high > 9 || low > 9) {
      throw new Error("wrong buffer");
    }
    value = value * 10 + high;
    value = value * 10 + low;
  }
  return value;
}

module.exports = { encode: encode, decode: decode };
