{ Pelquor for Free Pascal and Delphi hosts: the 13 functions of the library,
  declared as it defines them. Add the unit to the host's uses clause.

  On Windows the library is the 32-bit PELQUOR.dll and every function is
  stdcall; elsewhere it is libpelquor.so and they are cdecl (link with
  -Fl<folder of libpelquor.so> in Free Pascal). Numbers travel as Double,
  texts as NUL-terminated 8-bit strings (PAnsiChar; nil reads as '').

  The three functions that return text (_fetch, _name, _remove) return a
  pointer into one buffer that the library owns and overwrites at the next
  of them: copy it at once (S := _name(0)), never free it.

  Results: -3 for a failed call; from _count -2 when the archive cannot be
  opened and -1 when its count cannot be read; from _add and _insert -1 when
  the file does not exist, from _numb when no entry has the name; '' from a
  text function that failed. Calls from several threads run one after
  another, and every thread shares the one archive that _set selected. }
unit pelquor;

{$ifdef FPC}{$mode delphi}{$endif}

interface

const
{$ifdef MSWINDOWS}
  PelquorLibrary = 'PELQUOR.dll';
{$else}
  PelquorLibrary = 'pelquor';
{$endif}

function _add(afile: PAnsiChar): Double;
  {$ifdef MSWINDOWS}stdcall;{$else}cdecl;{$endif} external PelquorLibrary name '_add';
function _compact(directory: PAnsiChar): Double;
  {$ifdef MSWINDOWS}stdcall;{$else}cdecl;{$endif} external PelquorLibrary name '_compact';
function _count: Double;
  {$ifdef MSWINDOWS}stdcall;{$else}cdecl;{$endif} external PelquorLibrary name '_count';
function _decrypt(key: Double): Double;
  {$ifdef MSWINDOWS}stdcall;{$else}cdecl;{$endif} external PelquorLibrary name '_decrypt';
function _encrypt(key: Double): Double;
  {$ifdef MSWINDOWS}stdcall;{$else}cdecl;{$endif} external PelquorLibrary name '_encrypt';
function _extract(directory: PAnsiChar): Double;
  {$ifdef MSWINDOWS}stdcall;{$else}cdecl;{$endif} external PelquorLibrary name '_extract';
function _fetch(target: PAnsiChar; index: Double): PAnsiChar;
  {$ifdef MSWINDOWS}stdcall;{$else}cdecl;{$endif} external PelquorLibrary name '_fetch';
function _insert(afile: PAnsiChar; index: Double): Double;
  {$ifdef MSWINDOWS}stdcall;{$else}cdecl;{$endif} external PelquorLibrary name '_insert';
function _name(index: Double): PAnsiChar;
  {$ifdef MSWINDOWS}stdcall;{$else}cdecl;{$endif} external PelquorLibrary name '_name';
function _numb(name: PAnsiChar): Double;
  {$ifdef MSWINDOWS}stdcall;{$else}cdecl;{$endif} external PelquorLibrary name '_numb';
function _remove(index: Double): PAnsiChar;
  {$ifdef MSWINDOWS}stdcall;{$else}cdecl;{$endif} external PelquorLibrary name '_remove';
function _set(archive: PAnsiChar): Double;
  {$ifdef MSWINDOWS}stdcall;{$else}cdecl;{$endif} external PelquorLibrary name '_set';
function _size(index: Double): Double;
  {$ifdef MSWINDOWS}stdcall;{$else}cdecl;{$endif} external PelquorLibrary name '_size';

implementation

end.
