# Logs every DCC signal of irssi, and the settings that change what its DCC code puts on the wire,
# to dcc-signals.log in irssi's home: one line per signal, tab-separated, the signal name first,
# then key=value fields: a DCC record's fields, and argN=VALUE for a plain argument at place N.
use strict;
use warnings;
use IO::Handle;
use Irssi;

our $VERSION = '1';
our %IRSSI = (name => 'irssi_dcc_log', description => 'DCC signals to a file, for a test');

open(my $log, '>>', Irssi::get_irssi_dir() . '/dcc-signals.log') or die "dcc-signals.log: $!";
$log->autoflush(1);

my @record_fields = qw(type nick arg file size transfd skipped addr port starttime
  waitforend gotalldata file_quoted);
my @settings = qw(dcc_autoget dcc_autoresume dcc_own_ip dcc_port
  dcc_send_replace_space_with_underscore);

sub text {
    my ($value) = @_;
    $value = '' unless defined $value;
    $value =~ s/[\t\r\n]/ /g;
    return $value;
}

sub record {
    my ($signal, @args) = @_;
    my @out = ($signal);
    for my $place (1 .. @args) {
        my $arg = $args[$place - 1];
        if (ref $arg) {
            push @out, map { "$_=" . text($arg->{$_}) } grep { exists $arg->{$_} } @record_fields;
        } else {
            push @out, "arg$place=" . text($arg);
        }
    }
    print $log join("\t", @out), "\n";
}

for my $signal ('dcc created', 'dcc destroyed', 'dcc connected', 'dcc rejecting', 'dcc closed',
    'dcc request', 'dcc request send', 'dcc transfer update', 'dcc error connect',
    'dcc error file create', 'dcc error file open', 'dcc error get not found',
    'dcc error send exists', 'dcc error unknown type', 'dcc error close not found',
    'dcc unknown ctcp', 'dcc unknown reply') {
    Irssi::signal_add_last($signal, sub { record($signal, @_) });
}

sub log_settings {
    my @out = ('setup changed');
    for my $name (@settings) {
        my $value = $name =~ /^dcc_(own_ip|port)$/ ? Irssi::settings_get_str($name)
          : (Irssi::settings_get_bool($name) ? 'on' : 'off');
        push @out, "$name=" . text($value);
    }
    print $log join("\t", @out), "\n";
}

Irssi::signal_add_last('setup changed', \&log_settings);
Irssi::signal_add_last('event 001', sub { record('registered', $_[0]->{nick}) });
log_settings();
