"""Pickling of the extension's classes.

StreamEncoder and StreamDecoder travel as their core state (settings and
pending samples, or buffered bytes), so an unpickled instance continues exactly
where the original stood. IndexedStreamView travels as its stream bytes and
validates them again when rebuilt. The reducers are registered with copyreg,
which every pickler consults, so the classes need no methods of their own.
"""

import copyreg

from orvane import _orvane


def restore_stream_encoder(state):
    return _orvane._restore_stream_encoder(state)


def restore_stream_decoder(state):
    return _orvane._restore_stream_decoder(state)


def reduce_stream_encoder(encoder):
    return restore_stream_encoder, (_orvane._stream_encoder_state(encoder),)


def reduce_stream_decoder(decoder):
    return restore_stream_decoder, (_orvane._stream_decoder_state(decoder),)


def reduce_indexed_stream_view(view):
    return _orvane.IndexedStreamView, (_orvane._indexed_stream_view_bytes(view),)


copyreg.pickle(_orvane.StreamEncoder, reduce_stream_encoder)
copyreg.pickle(_orvane.StreamDecoder, reduce_stream_decoder)
copyreg.pickle(_orvane.IndexedStreamView, reduce_indexed_stream_view)
