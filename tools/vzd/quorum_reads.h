// quorum_reads.h: the daemon says when its reads on the cluster are served
// without a quorum.
//
// When no quorum of the cluster answers, the storage service still serves
// a read from what one member has applied (vzplat/election.h's
// ReadCounts), which may be older than the newest commit; writes fail.
// That may be right for a switch that must keep its configuration
// readable, but it must not be silent: the first read served so starts an
// episode, logged once with what it means, and the episode ends, logged
// with how many reads it served, at the first read with a quorum again.
#ifndef VZD_QUORUM_READS_H_
#define VZD_QUORUM_READS_H_

namespace vzd {

// Looks at the read counts since the last call and logs an episode's
// start and end; called once a turn of the loop (nothing on LMDB).
void say_reads_without_quorum();

}  // namespace vzd

#endif  // VZD_QUORUM_READS_H_
